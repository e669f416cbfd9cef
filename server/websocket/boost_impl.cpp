// Asio's and Beast's compiled parts, built once here rather than inline in
// every file that includes them: the build sets BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION everywhere, and Boost::headers brings
// this library along.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
