// Content objects in an S3-compatible store, for the scale-out sync server.
//
// Stored files are immutable objects, each under a fresh key per upload; the database names the
// current key. So this client only puts whole objects, reads, lists and deletes them: it never
// overwrites in place, and a failed upload leaves nothing under its key. Requests are signed by
// libcurl (SigV4, unsigned payload) with path-style URLs: endpoint/bucket/key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stream.h"

namespace kest::objstore {

struct S3Config {
  std::string endpoint;  // "http://127.0.0.1:7480"
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key, secret_key;  // never logged, never in an error text
  int64_t part_bytes = 8 << 20;        // multipart above this; also the part size
  std::string ca_file;                 // optional, for https endpoints
};

// The keys from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY; kInvalid naming the missing variable.
Result<S3Config> ConfigFromEnv(std::string endpoint, std::string bucket, std::string region);

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  std::string etag;           // without its quotes
  int64_t last_modified = 0;  // Unix seconds
};

// Errors: the store did not answer -> kUnreachable; 403 -> kUnauthorized; anything else
// kInternal with the HTTP status and the store's error code in the text.
class S3Client {
 public:
  // Checks the configuration; makes no request.
  static Result<std::shared_ptr<S3Client>> Open(S3Config c);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3Config& config() const { return c_; }

  // Creates the bucket when it is missing.
  Status EnsureBucket();
  // A cheap request proving the store answers and the keys are good.
  Status Ping();
  // Streams content to key: one PUT up to part_bytes, else a multipart upload in parts of
  // part_bytes, holding about one part in memory. On any failure the multipart upload is aborted
  // and nothing is stored under key.
  Result<ObjectInfo> Put(const std::string& key, Reader& content);
  // Streams the object; none when it does not exist.
  Result<std::optional<std::unique_ptr<Reader>>> Get(const std::string& key);
  Result<std::optional<ObjectInfo>> Head(const std::string& key);
  // Removes the object; an absent one is fine.
  Status Delete(const std::string& key);
  // Every object under prefix in key order, following continuation tokens (max_keys per page).
  Result<std::vector<ObjectInfo>> List(const std::string& prefix, int max_keys = 1000);
  // Aborts the multipart uploads under prefix started before older_than (Unix seconds), which a
  // crashed writer left behind; answers how many.
  Result<int> AbortStale(const std::string& prefix, int64_t older_than);

  // The connection pool; open streams share it with the client.
  struct Impl;

 private:
  explicit S3Client(S3Config c);
  S3Config c_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kest::objstore
