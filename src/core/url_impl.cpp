// The URL library's compiled part, built once for the program: Debian ships its headers only.
#include <boost/url/src.hpp>
