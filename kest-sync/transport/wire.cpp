/*
 * Prepares base URLs and requests for the sync server's clients; nothing is sent here.
 */
#include "transport/wire.h"

namespace kest::transport {

// Works on its own copy, so the caller's string is untouched; "///" comes back empty.
std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

httpc::Request NewRequest(const std::string& method, const std::string& url,
                          const std::string& token, const std::string& device,
                          const std::string& content_type) {
  httpc::Request r;
  r.method = method;
  r.url = url;
  // An empty token adds no header.
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  if (!device.empty()) r.headers.emplace_back("X-Device", device);
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  return r;
}

}  // namespace kest::transport
