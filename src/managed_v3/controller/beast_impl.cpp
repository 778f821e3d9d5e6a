// Beast is built once here (BOOST_BEAST_SEPARATE_COMPILATION) instead of in every translation
// unit that uses it.
#include <boost/beast/src.hpp>
