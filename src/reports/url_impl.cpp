// The URL library's compiled part, built once into this library.
#include <boost/url/src.hpp>
