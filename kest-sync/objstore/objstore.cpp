#include "objstore/objstore.h"

#include <cstdlib>

namespace kest::objstore {

struct S3Client::Impl {};

Result<S3Config> ConfigFromEnv(std::string endpoint, std::string bucket, std::string region) {
  S3Config c;
  c.endpoint = std::move(endpoint);
  c.bucket = std::move(bucket);
  if (!region.empty()) c.region = std::move(region);
  const char* ak = std::getenv("AWS_ACCESS_KEY_ID");
  if (ak == nullptr || *ak == 0) return Err(ErrorCode::kInvalid, "AWS_ACCESS_KEY_ID is not set");
  const char* sk = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (sk == nullptr || *sk == 0)
    return Err(ErrorCode::kInvalid, "AWS_SECRET_ACCESS_KEY is not set");
  c.access_key = ak;
  c.secret_key = sk;
  return c;
}

S3Client::S3Client(S3Config c) : c_(std::move(c)), impl_(std::make_unique<Impl>()) {}
S3Client::~S3Client() = default;

Result<std::shared_ptr<S3Client>> S3Client::Open(S3Config c) {
  return std::shared_ptr<S3Client>(new S3Client(std::move(c)));
}

static Error NotYet() { return Err(ErrorCode::kInternal, "s3: not implemented"); }

Status S3Client::EnsureBucket() { return NotYet(); }
Status S3Client::Ping() { return NotYet(); }
Result<ObjectInfo> S3Client::Put(const std::string&, Reader&) { return NotYet(); }
Result<std::optional<std::unique_ptr<Reader>>> S3Client::Get(const std::string&) {
  return NotYet();
}
Result<std::optional<ObjectInfo>> S3Client::Head(const std::string&) { return NotYet(); }
Status S3Client::Delete(const std::string&) { return NotYet(); }
Result<std::vector<ObjectInfo>> S3Client::List(const std::string&, int) { return NotYet(); }
Result<int> S3Client::AbortStale(const std::string&, int64_t) { return NotYet(); }

}  // namespace kest::objstore
