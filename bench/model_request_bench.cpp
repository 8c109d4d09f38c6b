// Writing, digesting, reading and validating capture requests (the scheduler digests every job).
#include <benchmark/benchmark.h>

#include "model/request/request.hpp"

namespace {

using kestrane::model::request::CaptureRequest;

CaptureRequest sample() {
  CaptureRequest r = (*CaptureRequest::builder("https://example.com/articles/1?page=2")).request();
  r.credentials.headers.push_back({"Authorization", kestrane::model::credentials::SecretString("Bearer token")});
  r.content.allowed_file_roots.emplace_back("/srv/pages");
  return r;
}

void BM_RequestToJson(benchmark::State& state) {
  const CaptureRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(r.to_json());
}
BENCHMARK(BM_RequestToJson);

void BM_RequestDigest(benchmark::State& state) {
  const CaptureRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(r.canonical_sha256());
}
BENCHMARK(BM_RequestDigest);

void BM_RequestRead(benchmark::State& state) {
  const std::string text = sample().to_json();
  for (auto _ : state) benchmark::DoNotOptimize(kestrane::model::request::capture_request_from_json(text));
}
BENCHMARK(BM_RequestRead);

void BM_RequestValidate(benchmark::State& state) {
  const CaptureRequest r = sample();
  for (auto _ : state) benchmark::DoNotOptimize(r.validate());
}
BENCHMARK(BM_RequestValidate);

}  // namespace
