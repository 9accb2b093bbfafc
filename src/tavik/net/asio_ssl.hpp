#pragma once
// Boost.Asio's TLS (`asio::ssl`), for every source that uses it: include this header instead of
// <boost/asio/ssl.hpp>, ahead of every header that brings `asio::ssl` in (Beast's
// websocket/ssl.hpp and ssl/ssl_stream.hpp among them); the check below fails the build otherwise.
//
// Asio's headers give every program that includes them a static object that initialises OpenSSL
// before main (`openssl_init<true>::instance_`, whose constructor the constructor of every
// `ssl::context` names). So every command paid for it, `tavik --version` too, although only the
// cloud link's socket ever makes a TLS context. Here the constructor is specialised to take the
// same shared initialisation on the first context instead: OpenSSL 3 initialises itself, safely
// for threads, on first use, and the shared object still lives as long as the last context
// (Asio's own reason for it, the locking callbacks of OpenSSL before 1.1, is gone).

#if defined(BOOST_ASIO_SSL_DETAIL_OPENSSL_INIT_HPP)
#error "tavik/net/asio_ssl.hpp must come before every header of boost/asio/ssl"
#endif

#include <boost/asio/ssl/detail/openssl_init.hpp>

#if OPENSSL_VERSION_NUMBER < 0x10100000L
#error "OpenSSL before 1.1 needs Asio's initialisation before main"
#endif

namespace boost::asio::ssl::detail {

// Declared before the headers below instantiate the constructor, and for every source alike.
template <>
inline openssl_init<true>::openssl_init() : ref_(instance()) {}

}  // namespace boost::asio::ssl::detail

#include <boost/asio/ssl.hpp>
