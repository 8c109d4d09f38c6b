// Redaction throughput over typical capture URLs (signed CDN links, OAuth callbacks, plain pages).
#include <benchmark/benchmark.h>

#include <vector>

#include "base/url/url.hpp"
#include "model/url_value/redaction.hpp"

namespace {

using kestrane::base::Url;
using kestrane::model::RedactionPolicy;

std::vector<Url> sample_urls() {
  const char* const texts[] = {
      "https://example.com/",
      "https://example.com/articles/2026/12/some-long-article-title?utm_source=feed&utm_medium=rss&page=2",
      "https://bucket.s3.amazonaws.com/path/to/object.png?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIAEXAMPLE%2F20261213%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20261213T000000Z"
      "&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=0123456789abcdef0123456789abcdef",
      "https://user:secret@intranet.example.org:8443/dashboard?tab=overview#section-2",
      "https://app.example.net/callback#access_token=abc.def.ghi&token_type=bearer&expires_in=3600&state=xyz",
      "https://cdn.example.com/img.jpg?Expires=1700000000&Signature=AbCdEf~GhIj&Key-Pair-Id=APKAEXAMPLE",
  };
  std::vector<Url> urls;
  for (const char* text : texts) urls.push_back(*Url::parse(text));
  return urls;
}

void BM_RedactMixed(benchmark::State& state) {
  const auto urls = sample_urls();
  const RedactionPolicy policy;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& url : urls) {
      auto redacted = policy.redact(url);
      bytes += url.href().size();
      benchmark::DoNotOptimize(redacted);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RedactMixed);

void BM_RedactPlain(benchmark::State& state) {
  const Url url = *Url::parse("https://example.com/a/b/c.html");
  const RedactionPolicy policy;
  for (auto _ : state) benchmark::DoNotOptimize(policy.redact(url));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RedactPlain);

void BM_IsSensitive(benchmark::State& state) {
  const RedactionPolicy policy;
  const char* const names[] = {"q", "X-Amz-SignedHeaders", "utm_source", "client_secret", "page", "monkey"};
  for (auto _ : state) {
    for (const char* name : names) benchmark::DoNotOptimize(policy.is_sensitive(name));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * std::size(names)));
}
BENCHMARK(BM_IsSensitive);

}  // namespace
