# cmake -DIN=product.json -DOUT=product_json.cpp -P embed_product.cmake
# Turns the product configuration into a C++ constant; rewrites the output only when it changed.
file(READ "${IN}" json)
string(FIND "${json}" ")tavrix_product\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "product configuration contains the raw-string delimiter")
endif()
set(content "// Generated at build time from app-config/product.json. Do not edit.
#include \"shell/context/context.hpp\"

namespace tavrix::shell {

std::string_view product_json_text() {
  return R\"tavrix_product(${json})tavrix_product\";
}

}  // namespace tavrix::shell
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
