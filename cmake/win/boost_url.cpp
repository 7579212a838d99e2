// Boost.URL's compiled part, built from its headers for the Windows cross build.
#include <boost/url/src.hpp>
