// Register bridge without a camera: argument checks and their lines, the operations that need no
// camera, failures that leave the buffer alone, and the text helpers.
#include <gtest/gtest.h>
#include <vxtof/epc_i2c.h>
#include <vxtof/log.h>

#include <cstring>
#include <string>

#include "base/log.h"

namespace {

// One refused or camera-less call of i2c with the result and log it must give. op is an int, not a
// char, so that a case can also set bits above the low byte.
struct BridgeCase {
  int dev_addr;
  int op;
  int reg;
  int count;
  int result;
  const char* logged;  // what the bridge logs (the register calls' own lines left out)
};

// What the sensor model's bridge logs while f runs, as "LEVEL text" lines; nothing may reach
// standard output meanwhile.
template <typename F>
std::string bridge_log_of(F f) {
  // The sink writes into this local string by reference, so it has to be removed again before the
  // function returns; a sink left installed would write into a dead object.
  std::string log;
  vxtof::set_log_sink([&log](unsigned level, const char*, const std::string& text) {
    // Only lines starting with one of these three prefixes are kept, each with its numeric level
    // in front, so a case compares severity and wording in one string.
    if (text.rfind("[i2c]", 0) == 0 || text.rfind("[bridge_", 0) == 0 ||
        text.rfind("[print_message]", 0) == 0)
      log += std::to_string(level) + " " + text;
  });
  testing::internal::CaptureStdout();
  f();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  vxtof::set_log_sink(nullptr);
  return log;
}

TEST(EpcI2c, ChecksAndOperationsWithoutCamera) {
  // The -1 results for otherwise valid reads and writes below hold only while no device is bound,
  // so the test stops here if one is.
  ASSERT_EQ(g_vx_dev, nullptr);
  vx_log_enable(0, VX_LOG_OFF, nullptr);  // the register calls' own "no device" messages
  // A count of 300 is logged but not refused: the read still goes ahead and then fails, hence two
  // lines. 0x100 | 'l' acts like 'l', because only the low byte of the operation counts.
  const BridgeCase cases[] = {
      {128, 'r', 0, 1, -1, "4 [i2c] Device address is out of range.\n"},
      {-1, 'r', 0, 1, -1, "4 [i2c] Device address is out of range.\n"},
      {32, 'r', 256, 1, -1, "4 [i2c] Register address is out of range.\n"},
      {32, 'w', -1, 1, -1, "4 [i2c] Register address is out of range.\n"},
      {32, 'x', 0, 1, -1,
       "4 [i2c] Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
       "reset) are allowed.\n"},
      {32, 'r', 0, 1, -1, "4 [bridge_read] reg read faild!\n"},
      {32, 'w', 0, 1, -1, "4 [bridge_write] reg write fail!\n"},
      {32, 'l', 0, 1, 0, "3 [i2c] uncompleted function : <i2c device reload>!\n"},
      {32, 'r', 0, 300, -1, "3 [i2c] rw much data: 300\n4 [bridge_read] reg read faild!\n"},
      {32, 0x100 | 'l', 0, 0, 0, "3 [i2c] uncompleted function : <i2c device reload>!\n"},
  };
  for (const BridgeCase& c : cases) {
    // As large as the biggest count in the table, so that no case asks for more bytes than the
    // buffer holds.
    uint8_t bytes[300];
    std::memset(bytes, 0xAB, sizeof(bytes));
    uint8_t* p = bytes;
    int r = 0;
    const std::string log = bridge_log_of([&] { r = i2c(c.dev_addr, c.op, c.reg, c.count, &p); });
    EXPECT_EQ(r, c.result) << c.logged;
    EXPECT_EQ(log, c.logged);
    EXPECT_EQ(bytes[0], 0xAB) << "a failed or refused access leaves the buffer alone";
  }
}

TEST(EpcI2c, DeviceListAndBadBuffers) {
  // The list operation writes two bytes even though the count passed is 0, so the buffer must have
  // room for both. Starting from zeros makes both writes visible.
  uint8_t bytes[2] = {0, 0};
  uint8_t* p = bytes;
  EXPECT_EQ(i2c(32, 'd', 0, 0, &p), 0);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[1], 0xFF);

  // Three refusals: no pointer to a buffer, a pointer to a null buffer, and a negative count. The
  // captured output is dropped unchecked.
  testing::internal::CaptureStdout();
  EXPECT_EQ(i2c(32, 'r', 0, 4, nullptr), -1);
  uint8_t* none = nullptr;
  EXPECT_EQ(i2c(32, 'w', 0, 4, &none), -1);
  EXPECT_EQ(i2c(32, 'r', 0, -2, &p), -1);
  testing::internal::GetCapturedStdout();
}

TEST(EpcI2c, Version) {
  EXPECT_EQ(getVersion(), 20800);
  EXPECT_EQ(getMajor() * 10000 + getMinor() * 100 + getPatch(), getVersion());
}

TEST(EpcI2c, TextConversions) {
  // The integer column follows the prefix, so "010" is octal 8, stops at the first bad character
  // ("1FF" gives 1) and saturates on overflow. The hex column reads base 16 with or without 0x and
  // gives -1 for text that is empty, negative or above one byte: "ff" is 255, but "1FF" (511) and
  // "abc" (2748) are refused.
  struct IntCase {
    const char* text;
    int integer;
    int hex;
  } cases[] = {
      {"0x10", 16, 16},   {"010", 8, 16},
      {"42", 42, 0x42},   {"-7", -7, -1},
      {"1FF", 1, -1},     {"ff", 0, 255},
      {"abc", 0, -1},     {"", 0, -1},
      {" 12 ", 12, 0x12}, {"99999999999", 2147483647, -1},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(helperStringToInteger(c.text), c.integer) << c.text;
    EXPECT_EQ(helperStringToHex(c.text), c.hex) << c.text;
  }
  EXPECT_DOUBLE_EQ(helperStringToDouble("298.2"), 298.2);
  EXPECT_DOUBLE_EQ(helperStringToDouble("-1e3"), -1000.0);
  // Unreadable text gives 0.0, which a caller can't tell from a real zero.
  EXPECT_DOUBLE_EQ(helperStringToDouble("x"), 0.0);
}

TEST(EpcI2c, ParseCommandSplitsIntoTerminatedRows) {
  char table[256][50];
  char text[] = "set  reg\t0x20 5";
  // The result is the index of the last word, not the number of words: four words give 3, and a
  // blank line gives -1.
  EXPECT_EQ(helperParseCommand(text, table), 3);
  EXPECT_STREQ(table[0], "set");
  EXPECT_STREQ(table[1], "reg");
  EXPECT_STREQ(table[2], "0x20");
  EXPECT_STREQ(table[3], "5");

  std::string long_word(80, 'a');
  std::string line = long_word + " b";
  // The 80 letters are cut to 49 plus the terminator, and the remaining 31 are dropped instead of
  // spilling into the next row, so "b" still lands in row 1.
  EXPECT_EQ(helperParseCommand(line.data(), table), 1);
  EXPECT_EQ(std::string(table[0]), std::string(49, 'a')) << "rows stay NUL-terminated";
  EXPECT_STREQ(table[1], "b");

  std::string many;
  for (int i = 0; i < 300; ++i) many += "w ";
  EXPECT_EQ(helperParseCommand(many.data(), table), 255) << "at most 256 words";

  char empty[] = "   ";
  EXPECT_EQ(helperParseCommand(empty, table), -1);
}

TEST(EpcI2c, IntervalCheckUsesLow32Bits) {
  // The elapsed time is now - start modulo 2^32, and reaching the interval exactly counts as due:
  // 0x10 - 0xFFFFFFF0 wraps to 0x20, which meets 0x20. An interval of 0 is not due even after 4900
  // ticks, and in the last case only the low word 0x10 of the interval is compared.
  struct {
    uint64_t start, now, interval;
    int due;
  } cases[] = {
      {100, 150, 50, 1},
      {100, 149, 50, 0},
      {100, 5000, 0, 0},
      {0xFFFFFFF0u, 0x10, 0x20, 1},                 // wraps around 2^32
      {0x1'00000000ull, 0x2'00000010ull, 0x10, 1},  // high words ignored
      {0, 0x10, 0x1'00000010ull, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helperIntervalCheck(c.start, c.now, c.interval), c.due) << c.now;
  }
}

TEST(EpcI2c, BoardHooksDoNothing) {
  // Joined with OR, the results are 0 only if every one of them is 0; gpio_get_dir is checked
  // apart because it returns 1.
  EXPECT_EQ(gpio_export(1) | gpio_unexport(1) | gpio_open_dir(1) | gpio_set_dir(1, 1) |
                gpio_close_dir(1) | gpio_open_val(1) | gpio_set_val(1, 1) | gpio_get_val(1) |
                gpio_close_val(1) | bbbLEDEnable(1),
            0);
  EXPECT_EQ(gpio_get_dir(1), 1);
  // print_message returns the length of the formatted text, here the 4 characters of "x=5" and its
  // newline.
  EXPECT_EQ(bridge_log_of([] { EXPECT_EQ(print_message("x=%d\n", 5), 4); }),
            "2 [print_message] x=5\n");
}

}  // namespace
