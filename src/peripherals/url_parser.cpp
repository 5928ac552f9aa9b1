// Boost.URL's compiled part, built into this library: Debian ships the headers only.
#include <boost/url/src.hpp>
