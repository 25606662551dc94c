// Register traffic of the sensor model against the virtual camera: the bridge's commands, the
// configuration's clock, HDR, ABS, DCS and PN registers, the camera parameters it sends, the chip
// information, the readout registers, the FLIM timing registers and the temperature parameter.
#include <vxtof/capture.h>
#include <vxtof/epc_calib_data.h>
#include <vxtof/epc_config.h>
#include <vxtof/epc_flim.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/epc_pru.h>
#include <vxtof/epc_temperature.h>

#include <cstring>
#include <string>
#include <vector>

#include "epc/calib_data.h"
#include "epc/config.h"
#include "epc/flim.h"
#include "epc/pru.h"
#include "epc/temperature.h"
#include "support/fixture.h"
#include "tests/common/epc_state.h"

namespace {

// The request and value codes below identify a recorded command. A parameter write needs the pair
// 0xC0 and 3, a register write the pair 0xC2 and 0, so the two filters in the fixture test both
// fields.
constexpr uint8_t kCmdParam = 0xC0;
constexpr uint16_t kParamSet = 3;
constexpr uint8_t kCmdReg = 0xC2;
constexpr uint16_t kRegWrite = 0;

// Opens a virtual camera and binds the sensor model to it by hand through g_vx_dev, without
// epc_adapter_init, whose start-up would program clock, window and ABS registers first. Tests then
// drive the model and compare two views of the result: the chip's register contents (reg, reg16)
// and the recorded commands (params_sent, register_writes).
class EpcRegisters : public vxtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // No calibration package: these tests are about registers, and the package's upload at open
    // would leave the chip warming up while they compare temperatures.
    vcam::CameraConfig c;
    c.calibration = false;
    cam_ = attach(c);
    dev_ = open_device();
    ASSERT_NE(dev_, nullptr) << log_text();
    vxtest::reset_epc_state();
    g_vx_dev = dev_;
    configSetDeviceAddress(32);
    configSetPartType(2);
    // Cleared last, so that the commands a test counts are its own and not those of opening the
    // device.
    cam_.clear_commands();
  }
  void TearDown() override {
    // The global binding is dropped before the base class tears down, so the model holds no
    // pointer to the device by then.
    g_vx_dev = nullptr;
    vxtest::reset_epc_state();
    DeviceTest::TearDown();
  }

  // Goes through the driver's bridge, so each call also adds a register write to the command
  // record; tests that count traffic seed their registers first and call clear_commands
  // afterwards. A failed ASSERT here ends only this helper, not the calling test.
  void write(int reg, std::vector<uint8_t> bytes) {
    uint8_t* p = bytes.data();
    ASSERT_EQ(i2c(32, 'w', reg, static_cast<int>(bytes.size()), &p), 0);
  }
  // Asks the virtual camera directly instead of reading through i2c, so a check does not depend on
  // the bridge's own read path.
  uint8_t reg(uint8_t addr) const { return cam_.sensor_register(addr); }
  // The high byte sits at the lower address: 0x01 at 0xA0 and 0xF4 at 0xA1 give 0x01F4, which is
  // 500.
  uint16_t reg16(uint8_t addr) const {
    return static_cast<uint16_t>(reg(addr) << 8 | reg(addr + 1));
  }

  // Camera parameters set since the last clear_commands, as (id, value) in order.
  std::vector<std::pair<uint8_t, uint32_t>> params_sent() const {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const vcam::CommandRecord& c : cam_.commands()) {
      if (c.request != kCmdParam || c.value != kParamSet) continue;
      // One command can carry several 20-byte records: the id, the value's length, then the value
      // with its low byte first. A record starting 13, 2, 0xF4, 0x01 becomes (13, 500), since the
      // inner loop starts at the last value byte and shifts towards the first. A trailing piece
      // shorter than 20 bytes is ignored.
      for (size_t at = 0; at + 20 <= c.data.size(); at += 20) {
        uint32_t v = 0;
        for (int i = c.data[at + 1] - 1; i >= 0; --i) v = v << 8 | c.data[at + 2 + i];
        out.emplace_back(c.data[at], v);
      }
    }
    return out;
  }
  // Commands that the camera refused are listed as well; the test of oversized transfers relies on
  // that to see the size of the rejected part.
  std::vector<vcam::CommandRecord> register_writes() const {
    std::vector<vcam::CommandRecord> out;
    for (const vcam::CommandRecord& c : cam_.commands()) {
      if (c.request == kCmdReg && c.value == kRegWrite) out.push_back(c);
    }
    return out;
  }
  // With r81 and r85 at 0, the two settings used in these tests fit 4 MHz times (r82 + 1): 23
  // gives 96 MHz and 19 gives 80 MHz. Register 0x85 holds the modulation divider code, so this
  // call also resets the divider.
  void set_clock(uint8_t r81, uint8_t r82, uint8_t r85) {
    write(0x81, {r81, r82});
    write(0x85, {r85});
  }

  vcam::CameraRef cam_;
  vxtof_dev_t* dev_ = nullptr;
};

TEST_F(EpcRegisters, BridgeWritesWordsToTheSensorTarget) {
  write(0xA0, {0x01, 0xF4});
  std::vector<vcam::CommandRecord> writes = register_writes();
  ASSERT_EQ(writes.size(), 1u);
  // The layout is the target (1), the register address in four bytes, the byte count in two, then
  // one four-byte word per register, low byte first throughout. Two registers make a count of 8
  // and 7 + 2 * 4 = 15 bytes in total.
  const std::vector<uint8_t> want = {1, 0xA0, 0, 0, 0, 8, 0, 0x01, 0, 0, 0, 0xF4, 0, 0, 0};
  EXPECT_EQ(writes[0].data, want);
  EXPECT_EQ(reg(0xA0), 0x01);
  EXPECT_EQ(reg(0xA1), 0xF4);

  uint8_t back[2] = {};
  uint8_t* p = back;
  EXPECT_EQ(i2c(32, 'r', 0xA0, 2, &p), 0);
  EXPECT_EQ(back[0], 0x01);
  EXPECT_EQ(back[1], 0xF4);

  EXPECT_EQ(i2c(32, 's', 0, 0, &p), 0);
  EXPECT_EQ(cam_.resets(1), 1u);
}

TEST_F(EpcRegisters, CountsAboveTheTransferBufferAreSplit) {
  // The chip has 256 registers, so the camera refuses the first part already; what matters is
  // that no command carries more than the 261 values of the transfer buffer.
  std::vector<uint8_t> bytes(300, 0x5A);
  uint8_t* p = bytes.data();
  clear_log();
  // Standard output is captured to prove that the bridge reports its failures to the log alone and
  // prints nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(i2c(32, 'w', 0, 300, &p), -1);
  EXPECT_EQ(i2c(32, 'r', 0, 300, &p), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // One warning for the write and one for the read.
  EXPECT_EQ(count_logged("[i2c] rw much data: 300\n", "WRN"), 2);
  EXPECT_TRUE(logged("[bridge_write] reg write fail!\n", "ERR"));
  EXPECT_TRUE(logged("[bridge_read] reg read faild!\n", "ERR"));
  // The first part takes 261 of the 300 values, 7 + 4 * 261 = 1051 bytes. Its refusal ends the
  // transfer, so the remaining 39 values are not sent and exactly one write is recorded.
  std::vector<vcam::CommandRecord> writes = register_writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data.size(), 7u + 4 * 261);
  EXPECT_EQ(bytes[0], 0x5A) << "a failed read leaves the buffer alone";
}

TEST_F(EpcRegisters, FailedReadsLeaveBuffersAndGiveZero) {
  // The ABS bits 4-5 are set before the fault is switched on. A working read would make
  // configIsABS return 1, so the 0 below can only come from the failed read.
  write(0x22, {0x3F});
  vcam::Faults f;
  f.fail_text = "refused";
  cam_.set_faults(f);
  uint8_t b[1] = {0x77};
  uint8_t* p = b;
  testing::internal::CaptureStdout();
  EXPECT_EQ(i2c(32, 'r', 0x22, 1, &p), -1);
  EXPECT_EQ(b[0], 0x77);
  EXPECT_EQ(configIsABS(32), 0) << "a failed read reads as 0";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(logged("[bridge_read] reg read faild!\n", "ERR"));
  cam_.set_faults({});
}

TEST_F(EpcRegisters, FrequencyTableAndDividerCodes) {
  // At 96 MHz the table starts at 96000 / 4 = 24000 kHz and halves with each index.
  // configFindModulationFrequencies returns the last and lowest entry, 750.
  set_clock(0x00, 23, 0x00);
  EXPECT_EQ(configGetSysClk(), 96000);
  EXPECT_EQ(configFindModulationFrequencies(), 750);
  const int16_t want[6] = {24000, 12000, 6000, 3000, 1500, 750};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(configGetModulationFrequencies()[i], want[i]);

  // The divider code is 2^index - 1 and the frequency 24000 / (code + 1): index 3 gives code 7 and
  // 24000 / 8 = 3000 kHz. The indices 7 and -2 lie outside the table and program the chip like
  // index 1, yet configGetModFreqMode still returns the number passed in, so it must not be used
  // as a table index unchecked.
  struct {
    int index;
    uint8_t code;
    int khz;
  } cases[] = {{1, 0x01, 12000}, {0, 0x00, 24000}, {3, 0x07, 3000},
               {5, 0x1F, 750},   {7, 0x01, 12000}, {-2, 0x01, 12000}};
  for (const auto& c : cases) {
    EXPECT_EQ(configSetModulationFrequency(c.index, 32), 0);
    EXPECT_EQ(reg(0x85), c.code) << c.index;
    EXPECT_EQ(configGetModulationFrequency(), c.khz) << c.index;
    EXPECT_EQ(configGetModFreqMode(), c.index) << "stored as given";
  }
  // The clock is held in kHz, so 1000000 / 96000 is the period in nanoseconds, about 10.42.
  EXPECT_DOUBLE_EQ(configGetTPLLClk(), 1000000.0 / 96000);
}

TEST_F(EpcRegisters, IntegrationTimesReachTheCameraInTheirMode) {
  // Mode 0: only the 2D time is sent; the 3D time still moves the threshold.
  EXPECT_EQ(configSetIntegrationTime2D(500), 0);
  EXPECT_EQ(configSetIntegrationTime3D(700), 0);
  EXPECT_EQ(configGetDcsAdd_threshold(), 139);
  std::vector<std::pair<uint8_t, uint32_t>> want = {{13, 500}};
  EXPECT_EQ(params_sent(), want);

  // Mode 1: parameter 10, then the 3D time; the 2D time is stored but not sent.
  cam_.clear_commands();
  EXPECT_EQ(configLoad(1, 32), 0);
  EXPECT_EQ(configSetIntegrationTime3D(1000), 0);
  EXPECT_EQ(configSetIntegrationTime2D(800), 0);
  // The 700 was stored but held back in mode 0; it goes out on the change to mode 1, ahead of
  // parameter 10. The 1000 then follows from its own call.
  want = {{13, 700}, {10, 1}, {13, 1000}};
  EXPECT_EQ(params_sent(), want);
  EXPECT_EQ(configGetIntegrationTime2D(), 800);

  // A frequency change re-applies the 3D time; the plain send needs no mode.
  cam_.clear_commands();
  configSetModulationFrequency(1, 32);
  configSetIntegrationTime(0x12345);
  // The plain send keeps the low 16 bits only, so 0x12345 arrives as 0x2345.
  want = {{13, 1000}, {13, 0x2345}};
  EXPECT_EQ(params_sent(), want);
}

TEST_F(EpcRegisters, HdrTimingAt80MHz) {
  set_clock(0x00, 19, 0x00);
  calculationEnableHDR(1);
  struct {
    // Register codes are clock counts less one, at 80 counts per microsecond: 700 * 80 - 1 = 55999
    // and 100 * 80 - 1 = 7999. A time of 2000 needs 160000 counts, too many for 16 bits, and half
    // of that still is, so n becomes 3: 160000 / 3 - 1 = 53332, and the HDR time is divided by the
    // same n, 8000 / 3 - 1 = 2665, both rounded down.
    int t3d, thdr;
    uint16_t n, code3d, code_hdr;
  } cases[] = {{700, 100, 1, 55999, 7999}, {2000, 100, 3, 53332, 2665}};
  for (const auto& c : cases) {
    ASSERT_EQ(configSetIntegrationTime3D(c.t3d), 0);
    // Clearing between the two calls shows that the HDR call alone writes the three registers,
    // including the code of the 3D time set before it, in the order n, 3D, HDR.
    cam_.clear_commands();
    ASSERT_EQ(configSetIntegrationTime3DHDR(c.thdr), 0);
    EXPECT_EQ(reg16(0xA0), c.n);
    EXPECT_EQ(reg16(0xA2), c.code3d);
    EXPECT_EQ(reg16(0x9E), c.code_hdr);
    std::vector<vcam::CommandRecord> writes = register_writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].data[1], 0xA0);
    EXPECT_EQ(writes[1].data[1], 0xA2);
    EXPECT_EQ(writes[2].data[1], 0x9E);
  }
  EXPECT_TRUE(params_sent().empty()) << "with HDR the times go to the registers only";
}

TEST_F(EpcRegisters, AbsDcsAndPnBitsKeepTheirNeighbours) {
  // The seeds have bits set outside the fields under test, so a write that replaced the whole
  // register would show. ABS is bits 4-5 of the first four registers: 0x05 turns into 0x35 and
  // back.
  write(0x22, {0x05});
  write(0x25, {0xC1});
  write(0x28, {0x0A});
  write(0x2B, {0x0F});
  write(0x92, {0x8F});
  configEnableABS(1, 32);
  EXPECT_EQ(reg(0x22), 0x35);
  EXPECT_EQ(reg(0x25), 0xF1);
  EXPECT_EQ(reg(0x28), 0x3A);
  EXPECT_EQ(reg(0x2B), 0x3F);
  EXPECT_EQ(configIsABS(32), 1);
  configEnableABS(0, 32);
  EXPECT_EQ(reg(0x22), 0x05);
  EXPECT_EQ(reg(0x25), 0xC1);
  EXPECT_EQ(configIsABS(32), 0);

  // Bits 4-5 of 0x92 hold the DCS count less one, and configSetMode moves bit 6. From 0x8F, two
  // DCS give 0x9F, mode 1 gives 0xDF, and four DCS give 0xFF. The mode of configLoad is a
  // different one: loading mode 1 below leaves bit 6 clear.
  configSetDCS(2, 32);
  EXPECT_EQ(reg(0x92), 0x9F);
  EXPECT_EQ(configGetDCS(), 2);
  configSetMode(1, 32);
  EXPECT_EQ(reg(0x92), 0xDF);
  configSetDCS(4, 32);
  EXPECT_EQ(reg(0x92), 0xFF);
  configSetMode(0, 32);
  EXPECT_EQ(reg(0x92), 0xBF);
  configSetDCS(1, 32);
  configLoad(1, 32);
  EXPECT_EQ(reg(0x92), 0x8F) << "mode 1 puts the DCS count into bits 4-5";
}

TEST_F(EpcRegisters, ChipInformationAndRegisterDump) {
  configSetSequencerVersion(9);
  uint16_t info[8] = {};
  EXPECT_EQ(chipInfoGetInfo(32, info), 8);
  EXPECT_EQ(info[0], reg(0x00));
  EXPECT_EQ(info[1], reg(0x01));
  EXPECT_EQ(info[3], 5) << "wafer";
  EXPECT_EQ(info[4], 17) << "chip";
  EXPECT_EQ(info[5], 2) << "part type";
  EXPECT_EQ(info[6], 3) << "part version";
  EXPECT_EQ(info[7], 9);

  uint16_t regs[256];
  // Filling with 0xFF makes an entry that the dump skipped read 0xFFFF, a value no 8-bit register
  // can match. Entry 0x12 is left out of the comparison.
  std::memset(regs, 0xFF, sizeof(regs));
  dumpAllRegisters(32, regs);
  for (int i = 0; i < 256; ++i) {
    if (i != 0x12) {
      EXPECT_EQ(regs[i], reg(static_cast<uint8_t>(i))) << i;
    }
  }
}

TEST_F(EpcRegisters, StartupRegisterDefaults) {
  // Both registers start at 0, so that a value found in them later must come from
  // configInitRegisters.
  write(0xD1, {0});
  write(0x88, {0});
  configInitRegisters(1);
  EXPECT_EQ(reg(0x88), 0) << "only value 2 acts";
  configSetPartType(3);
  configSetPartVersion(7);
  configInitRegisters(2);
  EXPECT_EQ(reg(0xD1), 0x0F);
  EXPECT_EQ(reg(0xD8), 0x0F);
  EXPECT_EQ(reg(0x88), 0x3F);
}

TEST_F(EpcRegisters, ReadoutRegisters) {
  readOutSetROI(4, 323, 6, 125, 32);
  // Columns take two bytes, high byte first, and rows one: 323 is 0x01, 0x43 and 125 is 0x7D.
  const uint8_t roi[6] = {0x00, 0x04, 0x01, 0x43, 0x06, 0x7D};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(reg(static_cast<uint8_t>(0x96 + i)), roi[i]) << i;
  ASSERT_EQ(register_writes().size(), 1u) << "one write of six bytes";

  // The steps build on each other, so their order matters and each row lists the state after it
  // and the rows before. In 0x94, horizontal binning is bits 0 and 4, vertical binning bit 5, row
  // reduction bits 2-3, and dual MGX and HDR share bit 7. Switching dual MGX or HDR off writes a
  // fixed pattern instead of restoring the earlier one: 0x25 goes from 0x30 to 0x3E and then to
  // 0x35.
  struct Step {
    void (*apply)();
    uint8_t r94, r22, r25, r28, r2b, r92;
  } steps[] = {
      {[] { readOutEnableHorizontalBinning(1, 32); }, 0x11, 0, 0, 0, 0, 0},
      {[] { readOutEnableVerticalBinning(1, 32); }, 0x31, 0, 0, 0, 0, 0},
      {[] { readOutSetRowReduction(3, 32); }, 0x3D, 0, 0, 0, 0, 0},
      {[] { readOutEnableHorizontalBinning(0, 32); }, 0x2C, 0, 0, 0, 0, 0},
      {[] { readOutEnableDualMGX(1, 32); }, 0xAC, 0x34, 0x3E, 0, 0, 0},
      {[] { readOutEnableDualMGX(0, 32); }, 0x2C, 0x30, 0x35, 0, 0, 0},
      {[] { readOutEnableHDR(1, 32); }, 0xAC, 0x30, 0x35, 0x3A, 0x3F, 0x08},
      {[] { readOutEnableHDR(0, 32); }, 0x2C, 0x34, 0x31, 0x3E, 0x3B, 0x00},
      {[] { readOutEnableVerticalBinning(0, 32); }, 0x0C, 0x34, 0x31, 0x3E, 0x3B, 0x00},
  };
  write(0x94, {0});
  write(0x22, {0x30});
  write(0x25, {0x30});
  write(0x28, {0x30});
  write(0x2B, {0x30});
  write(0x92, {0});
  int i = 0;
  for (const Step& s : steps) {
    s.apply();
    EXPECT_EQ(reg(0x94), s.r94) << "step " << i;
    // For these four registers a 0 in the table means still at the seeded 0x30; for 0x94 and 0x92
    // a 0 is the literal value.
    EXPECT_EQ(reg(0x22), s.r22 ? s.r22 : 0x30) << "step " << i;
    EXPECT_EQ(reg(0x25), s.r25 ? s.r25 : 0x30) << "step " << i;
    EXPECT_EQ(reg(0x28), s.r28 ? s.r28 : 0x30) << "step " << i;
    EXPECT_EQ(reg(0x2B), s.r2b ? s.r2b : 0x30) << "step " << i;
    EXPECT_EQ(reg(0x92), s.r92) << "step " << i;
    ++i;
  }
  EXPECT_EQ(readOutIsHorizontalBinning(32), 0);
  readOutEnableHorizontalBinning(1, 32);
  readOutEnableVerticalBinning(1, 32);
  EXPECT_EQ(readOutIsHorizontalBinning(32), 1);
  EXPECT_EQ(readOutIsVerticalBinning(32), 1);
}

TEST_F(EpcRegisters, FlimWindowsAndSkipBits) {
  write(0x2F, {0xFF});
  write(0xB0, {0xAA, 0xBB});
  // The window register holds the time less one, 100 giving 0x0063, and the set bits of 0x2F mark
  // windows to skip. Setting a time clears the window's bit; setting 0 only sets the bit again.
  EXPECT_EQ(flimSetT1(100), 0);
  EXPECT_EQ(reg16(0xB0), 0x0063);
  EXPECT_EQ(reg(0x2F), 0xF7) << "bit 3 cleared";
  EXPECT_EQ(flimSetT1(0), 0);
  EXPECT_EQ(reg(0x2F), 0xFF);
  EXPECT_EQ(reg16(0xB0), 0x0063) << "a switched-off window keeps its register";

  // The skip bit equals the index, but the registers are not in index order: 1 and 2 sit at 0xBE
  // and 0xBC, while 3 to 7 run upwards from 0xB0. Index 3 is the window that flimSetT1 writes.
  struct {
    int index;
    uint8_t reg, bit;
  } windows[] = {{1, 0xBE, 1}, {2, 0xBC, 2}, {3, 0xB0, 3}, {4, 0xB2, 4},
                 {5, 0xB4, 5}, {6, 0xB6, 6}, {7, 0xB8, 7}};
  for (const auto& w : windows) {
    write(0x2F, {0xFF});
    EXPECT_EQ(flimSetDelay(w.index, 0x1235), 0);
    EXPECT_EQ(reg16(w.reg), 0x1234) << w.index;
    EXPECT_EQ(reg(0x2F), 0xFF & ~(1 << w.bit)) << w.index;
  }

  // The value returned is the one written, one less than asked for: 999 is 0x03E7. A request for 0
  // stays 0 and does not wrap round to 0xFFFF.
  EXPECT_EQ(flimSetRepetitions(1000), 999);
  EXPECT_EQ(reg(0xBA), 0x03);
  EXPECT_EQ(reg(0xBB), 0xE7);
  EXPECT_EQ(flimSetRepetitions(0), 0);
  EXPECT_EQ(reg16(0xBA), 0);

  write(0x2F, {0xFE});
  flimSetSkip(0);
  EXPECT_EQ(reg(0x2F), 0xFF);
  flimResetSkip(0);
  EXPECT_EQ(reg(0x2F), 0xFE);

  // This combination of part type and IC version has no skip bits, so a window cannot be switched
  // off: 0 is refused with -1 before anything is sent, while other times are still written less
  // one.
  configSetPartType(1);
  configSetIcVersion(2);
  cam_.clear_commands();
  EXPECT_EQ(flimSetT1(0), -1);
  EXPECT_TRUE(cam_.commands().empty()) << "no traffic without skip bits";
  EXPECT_EQ(flimSetT1(3), 0);
  EXPECT_EQ(reg16(0xB0), 2);
  EXPECT_EQ(reg(0x2F), 0xFE) << "no skip bit is touched on such a chip";

  set_clock(0x00, 19, 0x00);
  // One clock period at 80 MHz is 12.5 ns, returned in picoseconds.
  EXPECT_EQ(flimGetStep(), 12500);
}

TEST_F(EpcRegisters, TemperatureParameter) {
  auto words = [](std::vector<int16_t> t) {
    std::vector<uint8_t> b;
    for (int16_t v : t) {
      b.push_back(static_cast<uint8_t>(v & 0xFF));
      b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return b;
  };
  // The mean is the sum of the first four words divided by 4, rounded towards zero: 1606 / 4 gives
  // 401 and -7 / 4 gives -1. The divisor stays 4 when fewer words arrive, so a lone 300 gives 75.
  // For part type 4 the result is the first word alone, although four temperatures are still
  // handed out.
  struct {
    std::vector<int16_t> temps;
    int part_type, mean, count;
  } cases[] = {
      {{400, 401, 402, 403}, 2, 401, 4},      {{400, 401, 402, 403}, 4, 400, 4},
      {{-1, -2, -2, -2}, 3, -1, 4},           {{300}, 2, 75, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 2, 4},  // the chip mean is of the chip sensors only
      {{400, 401, 402, 403, 355}, 2, 401, 4},
  };
  for (const auto& c : cases) {
    cam_.set_parameter(15, words(c.temps));
    configSetPartType(c.part_type);
    EXPECT_EQ(temperatureGetTemperature(), c.mean) << c.temps[0];
    int16_t dest[5] = {0, 0, 0, 0, 0x5555};
    EXPECT_EQ(temperatureGetTemperatures(32, dest), c.count);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(dest[i], c.temps[i]);
    EXPECT_EQ(dest[4], 0x5555) << "never more than four temperatures";
    // The whole value is read: the illumination is the fifth temperature when it is sent.
    int16_t all[9] = {};
    EXPECT_EQ(vxtof::temperature_param15(all, 9), static_cast<int>(c.temps.size()));
    for (size_t i = 0; i < c.temps.size(); ++i) EXPECT_EQ(all[i], c.temps[i]);
  }
}

// Decodes parameter 15 independently of the driver, as signed words with the low byte first. It
// stops after four, so an illumination temperature sent as the fifth is dropped.
std::vector<int16_t> temperatures(const vcam::CameraRef& cam) {
  std::vector<uint8_t> v = cam.parameter(15);
  std::vector<int16_t> t;
  for (size_t i = 0; i + 1 < v.size() && t.size() < 4; i += 2) {
    t.push_back(static_cast<int16_t>(v[i] | v[i + 1] << 8));
  }
  return t;
}

TEST_F(EpcRegisters, RegisterTemperatureReadout) {
  std::vector<int16_t> want = temperatures(cam_);
  ASSERT_EQ(want.size(), 4u);
  int16_t t[4] = {};
  EXPECT_EQ(temperatureGetTemperatureRegister(32, t), 4);
  int sum = 0;
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(t[k], want[k], 2) << "sensor " << k;
    sum += t[k];
  }
  // The stored mean is checked against the four values just read, not against the camera's
  // parameter.
  EXPECT_NEAR(static_cast<int16_t>(temperatureGetLastTempChip()), sum / 4.0, 0.5) << "the mean";
}

TEST_F(EpcRegisters, CaptureReadoutsRestoreTheChip) {
  std::vector<int16_t> want = temperatures(cam_);
  // The configured gX and gY equal the values written to the 0xD3/0xDA and 0xD5/0xDC pairs below.
  // Mode 1 and the 2D time of 700 are set because the readout captures in 2D and has to put both
  // back.
  configSetGX(0x10);
  configSetGY(0x39);
  configSetGZ(-268);
  configLoad(1, 32);
  configSetIntegrationTime2D(700);
  write(0x92, {0x35});
  write(0xD3, {0x10});
  write(0xD5, {0x39});
  write(0xDA, {0x10});
  write(0xDC, {0x39});
  cam_.clear_commands();
  testing::internal::CaptureStdout();  // the stand-alone capture's lines

  int16_t t[4] = {};
  EXPECT_EQ(temperatureGetTemperatureROI_EPC660_CHIP7(32, t), 4);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(t[k], want[k], 2) << "sensor " << k;
  EXPECT_EQ(reg(0x3A), 0);
  EXPECT_EQ(reg(0x3C), 0x26);
  EXPECT_EQ(reg(0x92), 0x35);
  EXPECT_EQ(reg(0xD3), 0x10);
  EXPECT_EQ(reg(0xDA), 0x10);
  EXPECT_EQ(reg(0xD5), 0x39);
  EXPECT_EQ(reg(0xDC), 0x39);
  EXPECT_EQ(configGetCurrentMode(), 1);
  EXPECT_EQ(configGetIntegrationTime2D(), 700);
  std::vector<std::pair<uint8_t, uint32_t>> modes;
  // Only the mode parameter is compared, so integration times sent along the way do not affect the
  // result.
  for (const auto& p : params_sent()) {
    if (p.first == 10) modes.push_back(p);
  }
  std::vector<std::pair<uint8_t, uint32_t>> want_modes = {{10, 0}, {10, 1}};
  EXPECT_EQ(modes, want_modes) << "2D for the capture, then back to 3D";

  configSetPartType(4);
  // Set away from the configured 0x10, so the check shows that the readout rewrites the register
  // from gX rather than restoring what it found.
  write(0xD3, {0x7F});
  EXPECT_EQ(temperatureGetTemperature635(32, t), 1);
  EXPECT_EQ(reg(0xD3), 0x10) << "gX & 0x1F";
  EXPECT_EQ(reg(0xD5), 0x39) << "gY | 0x30";
  EXPECT_EQ(reg(0x92), 0x35);
  testing::internal::GetCapturedStdout();
}

TEST_F(EpcRegisters, PixelReadoutRestoresGeometryAndWindow) {
  readOutSetROI(4, 323, 6, 125, 32);
  write(0x94, {0x2C});
  // Reductions are given as powers of two: 1 means a factor of 2 and 2 a factor of 4. The size of
  // 320 x 120 therefore has to read back as 160 x 30 after the readout.
  pruSetColReduction(1);
  pruSetRowReduction(2);
  pruSetSize(320, 120);
  pruSetDCS(4);
  configLoad(1, 32);
  cam_.clear_commands();
  testing::internal::CaptureStdout();
  int16_t t[4] = {};
  EXPECT_EQ(temperatureGetTemperatureROI(32, t), 4);
  testing::internal::GetCapturedStdout();

  bool window_written = false;
  for (const vcam::CommandRecord& c : register_writes()) {
    // Six registers from 0x96 in the bridge's layout, 24 bytes of words: columns 0 to 0x0147 = 327
    // and rows 0x7C to 0x7D, that is 124 to 125.
    const std::vector<uint8_t> w = {1, 0x96, 0, 0,    0, 24, 0, 0,    0, 0, 0, 0,    0, 0, 0, 1,
                                    0, 0,    0, 0x47, 0, 0,  0, 0x7C, 0, 0, 0, 0x7D, 0, 0, 0};
    if (c.data == w) window_written = true;
  }
  EXPECT_TRUE(window_written) << "the temperature pixels' window";
  const uint8_t roi[6] = {0x00, 0x04, 0x01, 0x43, 0x06, 0x7D};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(reg(static_cast<uint8_t>(0x96 + i)), roi[i]) << i;
  EXPECT_EQ(reg(0x94), 0x2C);
  EXPECT_EQ(pruGetColReduction(), 2u);
  EXPECT_EQ(pruGetRowReduction(), 4u);
  EXPECT_EQ(pruGetNCols(), 160);
  EXPECT_EQ(pruGetNRowsPerHalf(), 30);
  EXPECT_EQ(pruGetNDCS(), 4);
  EXPECT_EQ(configGetCurrentMode(), 1);
}

TEST_F(EpcRegisters, StandAloneCaptureWhenNoFrameWasPushed) {
  ASSERT_EQ(vxtof_cap_set_frame_buffer(dev_, nullptr, 4 * 307200), 1);
  // The camera delivers 320 * 240 * 4 * 2 = 614400 bytes. The second geometry expects 160 * 120 *
  // 4 * 2 = 153600, so that frame is rejected, but pruGetImage still returns the full sample count
  // of 76800 with a zeroed image. The count alone does not tell a caller that the capture worked.
  struct {
    uint32_t cols, rows_per_half;
    bool matches;
  } cases[] = {{320, 120, true}, {160, 60, false}};
  for (const auto& c : cases) {
    pruSetSize(c.cols, c.rows_per_half);
    uint16_t* samples = nullptr;
    clear_log();
    testing::internal::CaptureStdout();
    int n = pruGetImage(&samples);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::string out = log_text();
    ASSERT_EQ(n, static_cast<int>(c.cols * 4 * c.rows_per_half * 2));
    ASSERT_NE(samples, nullptr);
    EXPECT_NE(out.find(": 320x240, size=614400\n"), std::string::npos) << out;
    EXPECT_TRUE(logged("[capture_frame]  get one frame #", "DBG")) << out;
    EXPECT_EQ(vxtof_cap_is_ongoing(dev_), 0) << "capture is stopped again";
    int nonzero = 0;
    for (int i = 0; i < n; ++i) nonzero += samples[i] != 0;
    if (c.matches) {
      EXPECT_GT(nonzero, n / 2) << "the camera's samples";
    } else {
      EXPECT_NE(out.find(" wrong frame size: expect 153600, get 614400\n"), std::string::npos);
      EXPECT_EQ(nonzero, 0) << "a frame of another size is not used";
    }
  }
}

TEST_F(EpcRegisters, RestartsSwitchTheChipWhereThePartTypeAllows) {
  // TOF switches only from part types 3 and 5, to the code one lower; FLIM switches from 2 and 4,
  // to the code one higher. The remaining types get no switch, yet the restart still returns 0 and
  // initialises again.
  struct {
    int (*restart)();
    int part_type;
    int code;  // 0: no switch
    const char* message;
  } cases[] = {
      {configRestartTOF, 3, 2, "[configRestartTOF] ---------------restart TOF--------------\n"},
      {configRestartTOF, 5, 4, nullptr},
      {configRestartTOF, 2, 0, nullptr},
      {configRestartFLIM, 2, 3,
       "[configRestartFLIM] ------------------restart FLIM---------------------\n"},
      {configRestartFLIM, 4, 5, nullptr},
      {configRestartFLIM, 3, 0, nullptr},
  };
  for (const auto& c : cases) {
    configSetPartType(c.part_type);
    cam_.clear_commands();
    clear_log();
    EXPECT_EQ(c.restart(), 0);
    int switches = 0;
    for (const vcam::CommandRecord& w : register_writes()) {
      // Picks the switch out of the re-initialisation's other writes: two registers from 0x11, 7 +
      // 2 * 4 = 15 bytes. Byte 7 is the value for 0x11 and byte 11 the code for 0x12.
      if (w.data.size() == 15 && w.data[1] == 0x11) {
        ++switches;
        EXPECT_EQ(w.data[7], 0xFA);
        EXPECT_EQ(w.data[11], c.code);
      }
    }
    EXPECT_EQ(switches, c.code ? 1 : 0) << c.part_type;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << log_text();
    }
    EXPECT_TRUE(logged("[printChipParam] *** device type and IDs: \n")) << "re-initialised";
  }
}

}  // namespace
