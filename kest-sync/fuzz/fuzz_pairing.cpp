// Pairing strings and codes as a person types them: splitting never invents a key, and a code key
// that normalises to a valid one is stable under normalising and displaying again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rdcrypto/rdcrypto.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string typed(reinterpret_cast<const char*>(data), size);

  auto [code, key] = kest::rdcrypto::SplitPairingString(typed);
  if (!key.empty()) {
    if (key.size() != 2 * kest::rdcrypto::kKeySize || !kest::rdcrypto::isHex(key)) std::abort();
    if (typed.find(key) == std::string::npos) std::abort();
  }
  if (code.size() > typed.size()) std::abort();

  std::string norm = kest::records::normalizeCode(code);
  if (norm.find_first_of("- ") != std::string::npos) std::abort();
  if (kest::records::normalizeCode(norm) != norm) std::abort();
  if (kest::records::validCodeKey(norm)) {
    std::string shown = kest::records::display(norm);
    if (shown.size() != 9 || shown[4] != '-') std::abort();
    if (kest::records::normalizeCode(shown) != norm) std::abort();
    for (char c : norm)
      if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9'))) std::abort();
  }
  return 0;
}
