// Boost.JSON's compiled part, built from its headers for the Windows cross build.
#include <boost/json/src.hpp>
