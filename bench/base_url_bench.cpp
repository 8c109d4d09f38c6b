// URL parse throughput on a mix of typical page resource URLs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/url/form_urlencoded.hpp"
#include "base/url/url.hpp"

namespace {

using kestrane::base::Url;

const std::vector<std::string>& absolute_inputs() {
  static const std::vector<std::string> inputs = {
      "https://www.example.com/",
      "https://cdn.example.net/assets/app.3f9c2a.js?v=12&lang=en",
      "https://user:pass@Example.COM:8443/a/./b/../c/d.html?x=1#frag",
      "http://127.0.0.1:8080/api/v1/items?limit=50&offset=100",
      "http://[2001:db8::1]/index.html",
      "https://fonts.example.org/css2?family=Roboto:wght@400;700&display=swap",
      "https://münchen.example/straße/köln?q=über",
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",
      "file:///home/user/docs/report%20final.pdf",
      "https://images.example.com/photos/2024/03/holiday-beach-sunset-large.jpg",
  };
  return inputs;
}

void BM_ParseAbsolute(benchmark::State& state) {
  const auto& inputs = absolute_inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& input : inputs) {
      auto url = Url::parse(input);
      benchmark::DoNotOptimize(url);
      bytes += input.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseRelative(benchmark::State& state) {
  auto base = Url::parse("https://www.example.com/blog/2024/post.html?page=2");
  const std::vector<std::string> inputs = {
      "../images/a.png",          "/static/site.css", "?page=3",        "#comments",
      "//cdn.example.net/lib.js", "other.html",       "./x/../y/z.svg",
  };
  for (auto _ : state) {
    for (const auto& input : inputs) {
      auto url = Url::parse(input, &*base);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
}
BENCHMARK(BM_ParseRelative);

void BM_FormUrlencodedRoundTrip(benchmark::State& state) {
  const std::string query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20240101%2Fus-east-1"
      "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-Signature=abcdef0123456789";
  for (auto _ : state) {
    auto pairs = kestrane::base::form_urlencoded_parse(query);
    auto text = kestrane::base::form_urlencoded_serialize(pairs);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormUrlencodedRoundTrip);

}  // namespace
