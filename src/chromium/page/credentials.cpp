// The capture's cookies, installed in the page's browser context all at once or not at all.
#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using model::Result;

namespace {

// DevTools spells the values capitalised, unlike the request format.
const char* same_site_parameter(model::credentials::CookieSameSite same_site) {
  switch (same_site) {
    case model::credentials::CookieSameSite::Strict: return "Strict";
    case model::credentials::CookieSameSite::Lax: return "Lax";
    case model::credentials::CookieSameSite::None: return "None";
  }
  // Reached only for a value outside the three listed enumerators.
  return "None";
}

json::Value cookie_parameter(const model::credentials::BrowserCookie& cookie) {
  // The name and the value are always sent. Each optional field is written only when set, so an
  // unset field is left out of the command entirely. The value is exposed here because the command
  // carries it as plain text.
  json::Object p{{"name", cookie.name}, {"value", std::string(cookie.value.expose())}};
  if (cookie.url) p.push_back("url", cookie.url->href());
  if (cookie.domain) p.push_back("domain", *cookie.domain);
  if (cookie.path) p.push_back("path", *cookie.path);
  if (cookie.secure) p.push_back("secure", *cookie.secure);
  if (cookie.http_only) p.push_back("httpOnly", *cookie.http_only);
  if (cookie.same_site) p.push_back("sameSite", same_site_parameter(*cookie.same_site));
  if (cookie.expires) p.push_back("expires", *cookie.expires);
  return json::Value(std::move(p));
}

}  // namespace

// Every cookie is checked before anything is sent, and all of them travel in one
// Network.setCookies command. One refused cookie therefore ends the call with no cookie set.
asio::awaitable<Result<void>> ChromiumPage::apply_credentials(const model::credentials::CaptureCredentials& credentials,
                                                              const browser::NetworkGuard& guard,
                                                              const base::Url& initial_url) const {
  if (credentials.cookies.empty()) co_return Result<void>();
  std::optional<std::string> initial_host;
  // When the initial URL has no host, initial_host stays empty and cookie_domain_matches refuses
  // every cookie that names a domain.
  if (initial_url.has_host()) initial_host = initial_url.hostname();
  // The page's interception resolver is used when one is set; otherwise a system resolver looks up
  // each cookie URL's host.
  std::shared_ptr<proxy::Resolver> resolver =
      interception_resolver_ ? interception_resolver_ : std::make_shared<proxy::SystemResolver>();
  json::Array cookies;
  cookies.reserve(credentials.cookies.size());
  for (const model::credentials::BrowserCookie& cookie : credentials.cookies) {
    // A cookie that names a URL must pass the network guard for that destination. The first
    // refusal returns at once through KESTRANE_CO_TRY.
    if (cookie.url) KESTRANE_CO_TRY(co_await validate_guard_destination(guard, *cookie.url, *resolver));
    if (cookie.domain && !cookie_domain_matches(*cookie.domain, initial_host))
      co_return base::err(
          KestraneError("kestrane.input.credentials", "cookie domain is outside the initial capture host"));
    cookies.push_back(cookie_parameter(cookie));
  }
  json::Value params = json::Object{{"cookies", std::move(cookies)}};
  KESTRANE_CO_TRY(co_await client_.command("Network.setCookies", std::move(params), session_id_));
  co_return Result<void>();
}

}  // namespace kestrane::chromium::page
