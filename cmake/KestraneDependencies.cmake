# Every third-party dependency is a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
# qpdf 11 keeps its PointerHolder compatibility behind this switch; 4 turns it off (std::shared_ptr only).
pkg_check_modules(LIBQPDF REQUIRED IMPORTED_TARGET libqpdf)
set_property(TARGET PkgConfig::LIBQPDF APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4)
if(KESTRANE_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in kestrane_asio (src/async/asio_impl.cpp); every user links it.
add_library(kestrane_boost_config INTERFACE)
target_compile_definitions(kestrane_boost_config INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
target_link_libraries(kestrane_boost_config INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
