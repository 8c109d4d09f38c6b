// The one translation unit that compiles Asio, Beast and Asio's SSL support
// (separate compilation keeps every other file's build short).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
