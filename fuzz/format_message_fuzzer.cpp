// formatMessage under each format the module uses, with arbitrary argument
// texts and numbers: the result is the text put together by hand here, or
// the fallback text when that needs more than 8191 characters; never a crash,
// never a cut text.
//
// Input: byte 0 picks the format, byte 1 how often the rest is repeated (so
// that texts reach past the buffer), the rest is the argument data: texts
// (split at the first NUL for two-text formats) or 32-bit numbers.
#include <cstdint>
#include <cstring>
#include <string>

#include "diagnostics/format_message.h"
#include "fuzz_target.h"

namespace {

namespace zpx = zel::dvcprx::zpx;

const char* const kFallback =
    "<malformed format string, incorrect number of arguments or msg doesn't fit in buffer>";

std::int32_t number(const std::string& data, std::size_t index) {
  std::int32_t value = 0;
  if (data.size() >= (index + 1) * 4) std::memcpy(&value, data.data() + index * 4, 4);
  return value;
}

void expectFormatted(const std::string& got, const std::string& whole) {
  if (whole.size() <= zpx::kMaxMessageLength) {
    fuzzCheck(got == whole, "formatted text differs from the expected text");
  } else {
    fuzzCheck(got == kFallback, "a text longer than the buffer did not give the fallback");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const int pick = bytes[0] % 10;
  std::string data;
  const std::string chunk(reinterpret_cast<const char*>(bytes + 2), size - 2);
  for (int i = 0; i <= bytes[1] % 4; ++i) data += chunk;
  // C texts end at their first NUL.
  const std::string first = data.substr(0, data.find('\0'));
  const std::size_t second_start =
      data.find('\0') == std::string::npos ? data.size() : data.find('\0') + 1;
  const std::string rest = data.substr(second_start);
  const std::string second = rest.substr(0, rest.find('\0'));
  const std::int32_t a = number(data, 0);
  const std::int32_t b = number(data, 1);
  const std::string as = std::to_string(a);
  const std::string bs = std::to_string(b);

  switch (pick) {
    case 0:
      expectFormatted(zpx::formatMessage("wendle backup created... %s", first.c_str()),
                      "wendle backup created... " + first);
      break;
    case 1:
      expectFormatted(zpx::formatMessage("restoreBackup %s", first.c_str()),
                      "restoreBackup " + first);
      break;
    case 2:
      expectFormatted(
          zpx::formatMessage("Restore failed: invalid serial number in backup (%s)", first.c_str()),
          "Restore failed: invalid serial number in backup (" + first + ")");
      break;
    case 3:
      expectFormatted(zpx::formatMessage("Could not remove %s: %s", first.c_str(), second.c_str()),
                      "Could not remove " + first + ": " + second);
      break;
    case 4:
      expectFormatted(zpx::formatMessage(std::string("%d"), a), as);
      break;
    case 5:
      expectFormatted(zpx::formatMessage("Backup failed: %d", a), "Backup failed: " + as);
      break;
    case 6:
      expectFormatted(zpx::formatMessage("Restore failed, unable to retrieve properties: %d", a),
                      "Restore failed, unable to retrieve properties: " + as);
      break;
    case 7:
      expectFormatted(
          zpx::formatMessage("Serial number mismatch between backup (%d) and controller(%d)", a, b),
          "Serial number mismatch between backup (" + as + ") and controller(" + bs + ")");
      break;
    case 8:
      expectFormatted(zpx::formatMessage("ABackupRestoreActionClient has %s", first.c_str()),
                      "ABackupRestoreActionClient has " + first);
      break;
    case 9:
      // A doubled percent sign is interpreted, the argument's own are not.
      expectFormatted(zpx::formatMessage(std::string("100%% of ") + "%s", first.c_str()),
                      "100% of " + first);
      break;
  }
  return 0;
}
