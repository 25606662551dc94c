// Register bridge: the sensor model's I2C-style register access turned into register batch
// commands on the bound camera, plus version numbers, text helpers and the no-op board hooks.
#include "epc/i2c.h"

#include <vxtof/device.h>
#include <vxtof/epc_i2c.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "epc/context.h"

// Turns register access on the bound camera into USB batch commands and offers the small helpers
// built around it. The reg_ functions all go through i2c, which checks the addresses and the
// buffer and then hands over to bridge_read or bridge_write, where long transfers are cut into
// chunks. Errors are logged and returned by i2c, but the reg_ functions drop that result, so their
// callers see zeros after a failed read and nothing after a failed write. Parameters take a
// separate path through send_param, which reports success.
vxtof_dev_t* g_vx_dev = nullptr;

namespace {

int bridge_read(int reg, int count, uint8_t* out) {
  // Stage the bytes so that a failure in a later chunk leaves the caller's buffer untouched.
  std::vector<uint8_t> staged(static_cast<size_t>(count));
  uint32_t words[vxtof::kI2cTransferMax];
  for (int done = 0; done < count;) {
    // With 300 registers from 0 the first command carries 261 values and the second the other 39,
    // starting at register 261.
    int n = count - done < vxtof::kI2cTransferMax ? count - done : vxtof::kI2cTransferMax;
    std::memset(words, 0, sizeof(words));
    if (!vxtof_reg_batch_read(vxtof::epc_device(), vxtof::kSensorTarget,
                              static_cast<uint32_t>(reg + done), words, static_cast<uint16_t>(n))) {
      VX_ERR("reg read faild!\n");
      return -1;
    }
    // A command carries each register in a 32-bit word, of which the low byte is the value.
    for (int i = 0; i < n; ++i) staged[static_cast<size_t>(done + i)] = words[i] & 0xFF;
    done += n;
  }
  if (count > 0) std::memcpy(out, staged.data(), staged.size());
  return 0;
}

// Chunks go out one after the other, so when a later one fails the earlier ones have already been
// written; -1 does not mean that nothing changed.
int bridge_write(int reg, int count, const uint8_t* in) {
  uint32_t words[vxtof::kI2cTransferMax];
  for (int done = 0; done < count;) {
    int n = count - done < vxtof::kI2cTransferMax ? count - done : vxtof::kI2cTransferMax;
    for (int i = 0; i < n; ++i) words[i] = in[done + i];
    if (!vxtof_reg_batch_write(vxtof::epc_device(), vxtof::kSensorTarget,
                               static_cast<uint32_t>(reg + done), words,
                               static_cast<uint16_t>(n))) {
      VX_ERR("reg write fail!\n");
      return -1;
    }
    done += n;
  }
  return 0;
}

}  // namespace

// Only the letter in the low byte of op selects the operation. dev_addr is checked for its range
// but is not passed on: the target is the fixed kSensorTarget of the bound camera. Returns 0 on
// success and -1 on failure.
extern "C" int i2c(int dev_addr, int op, int reg_addr, int count, uint8_t** buffer) {
  // Negative addresses are as out of range as large ones.
  if (static_cast<unsigned>(dev_addr) >= 128) {
    VX_ERR("Device address is out of range.\n");
    return -1;
  }
  if (static_cast<unsigned>(reg_addr) >= 256) {
    VX_ERR("Register address is out of range.\n");
    return -1;
  }
  if (count > 257) VX_WRN("rw much data: %d\n", count);
  char letter = static_cast<char>(op & 0xFF);
  bool needs_buffer = letter == 'r' || letter == 'w' || letter == 'd';
  // 'd' stores two bytes whatever the count, so it needs a real buffer even for count 0. 'r' and
  // 'w' accept a null *buffer when there is nothing to transfer.
  if (needs_buffer && (count < 0 || !buffer || (!*buffer && (count > 0 || letter == 'd')))) {
    VX_ERR("Invalid buffer or count: %d\n", count);
    return -1;
  }
  switch (letter) {
    case 'd':
      (*buffer)[0] = 0x20;
      (*buffer)[1] = 0xFF;
      return 0;
    case 'l':
      VX_WRN("uncompleted function : %s!\n", "<i2c device reload>");
      return 0;
    case 'r':
      return bridge_read(reg_addr, count, *buffer);
    case 's':
      if (!vxtof_dev_reset(vxtof::epc_device(), vxtof::kSensorTarget)) {
        VX_ERR("sensor chip reset failed!\n");
        return -1;
      }
      return 0;
    case 'w':
      return bridge_write(reg_addr, count, *buffer);
    default:
      VX_ERR(
          "Invalid operation: Only 'd' (devices), 'r' (read), 'w' (write) and 's' (software "
          "reset) are allowed.\n");
      return -1;
  }
}

namespace vxtof {

uint8_t reg_read(int addr, int reg) {
  uint8_t v = 0;
  reg_read_block(addr, reg, 1, &v);
  return v;
}

void reg_read_block(int addr, int reg, int count, uint8_t* out) {
  // bridge_read leaves the buffer alone when it fails, so this clearing is what turns a failed
  // read into zeros.
  std::memset(out, 0, static_cast<size_t>(count));
  uint8_t* p = out;
  i2c(addr, 'r', reg, count, &p);
}

void reg_write(int addr, int reg, uint8_t value) { reg_write_block(addr, reg, 1, &value); }

void reg_write_block(int addr, int reg, int count, const uint8_t* values) {
  uint8_t* p = const_cast<uint8_t*>(values);  // 'w' only reads the buffer
  i2c(addr, 'w', reg, count, &p);
}

void reg_write16(int addr, int reg, uint16_t value) {
  // 0x0140 becomes 0x01 at reg and 0x40 at reg + 1.
  uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
  reg_write_block(addr, reg, 2, b);
}

// A bit to be changed must be 0 in keep, because set can only add ones: 0xA7 with keep 0xF0 and
// set 0x05 becomes 0xA5.
void reg_update(int addr, int reg, uint8_t keep, uint8_t set) {
  uint8_t v = reg_read(addr, reg);
  reg_write(addr, reg, static_cast<uint8_t>((v & keep) | set));
}

bool send_param(uint32_t id, uint8_t len, uint32_t value) {
  if (!vxtof::epc_device()) return false;
  vxtof_param_item_t item{};
  item.param_id = id;
  item.param_val_len = len;
  // 0x0102 with len 2 is sent as the bytes 02 01. The value has four bytes, so positions from 4 on
  // keep the zero of the initialised item.
  for (int i = 0; i < len && i < 4; ++i) item.param_val[i] = (value >> (8 * i)) & 0xFF;
  return vxtof_param_batch_set(vxtof::epc_device(), &item, 1) != 0;
}

}  // namespace vxtof

extern "C" {

// 2.8.0 gives 20800.
int getVersion(void) { return getMajor() * 10000 + getMinor() * 100 + getPatch(); }
int getMajor(void) { return 2; }
int getMinor(void) { return 8; }
int getPatch(void) { return 0; }

int helperStringToInteger(const char* text) {
  // strtol with base 0 reads what "%i" reads, and its range is defined.
  if (!text) return 0;
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "0x1F" gives 31 and "010" gives 8.
  long v = std::strtol(text, &end, 0);
  if (end == text) return 0;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double helperStringToDouble(const char* text) {
  if (!text) return 0.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  return end == text ? 0.0 : v;
}

int helperStringToHex(const char* text) {
  if (!text) return -1;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 16);
  // Hex digits work with or without 0x, and text after them is ignored. "1F" gives 31, while "100"
  // is 256, more than one byte holds, and gives -1.
  if (end == text || v > 255) return -1;
  return static_cast<int>(v);
}

// Splits text in place, overwriting separators with terminators, and copies each word into a row,
// cut to 49 characters. Returns the index of the last word, not the count: "a b" gives 1 and blank
// text gives -1. The table needs room for up to 256 rows.
int helperParseCommand(char* text, char (*table)[50]) {
  if (!text || !table) return -1;
  int words = 0;
  char* p = text;
  while (*p && words < 256) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') *p++ = '\0';
    if (!*p) break;
    char* word = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    if (*p) *p++ = '\0';
    // Rows are strings: keep room for the terminator.
    std::snprintf(table[words], 50, "%s", word);
    ++words;
  }
  return words - 1;
}

// The unsigned 32-bit difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32
// ticks. An interval of 0 never counts as elapsed.
int helperIntervalCheck(uint64_t start, uint64_t now, uint64_t interval) {
  uint32_t iv = static_cast<uint32_t>(interval);
  return iv != 0 &&
         static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start)) >= iv;
}

int gpio_export(int) { return 0; }
int gpio_unexport(int) { return 0; }
int gpio_open_dir(int) { return 0; }
int gpio_set_dir(int, int) { return 0; }
int gpio_get_dir(int) { return 1; }
int gpio_close_dir(int) { return 0; }
int gpio_open_val(int) { return 0; }
int gpio_set_val(int, int) { return 0; }
int gpio_get_val(int) { return 0; }
int gpio_close_val(int) { return 0; }
int bbbLEDEnable(int) { return 0; }

int print_message(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char text[516];
  // n is the length of the whole formatted text, so the returned value can exceed the 515
  // characters that fit in the log line.
  int n = std::vsnprintf(text, sizeof(text), format ? format : "", ap);
  va_end(ap);
  if (n < 0) return n;
  // A log line, not standard output: the application decides where the library's messages go.
  vx_log(VX_LOG_INF, "INF", "[%s] %s", "print_message", text);
  return n;
}

}  // extern "C"
