# cmake -DIN=capabilities.json -DOUT=capability_data.cpp -P embed_capabilities.cmake
# Turns the page permission table into constant C++ rows (see shell/plugins/host/capability_data.hpp);
# a malformed table fails the build. Rewrites the output only when it changed.
cmake_minimum_required(VERSION 3.25)
file(READ "${IN}" json)

function(cxx_text out value)
  string(FIND "${value}" ")cap\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "permission table text contains the raw-string delimiter: ${value}")
  endif()
  set(${out} "R\"cap(${value})cap\"" PARENT_SCOPE)
endfunction()

# Rows of one grant map ("allow" or "deny"): key, permission, command scope number (0: none).
function(grant_rows out map_name)
  string(JSON map GET "${json}" "${map_name}")
  string(JSON n LENGTH "${map}")
  set(rows "")
  set(count 0)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${map}" ${i})
      string(JSON entries GET "${map}" "${key}")
      string(JSON m LENGTH "${entries}")
      if(m EQUAL 0)
        message(FATAL_ERROR "${key}: no grant entry")
      endif()
      math(EXPR mlast "${m} - 1")
      cxx_text(key_text "${key}")
      foreach(j RANGE ${mlast})
        string(JSON permission GET "${entries}" ${j} permission)
        string(JSON scope ERROR_VARIABLE no_scope GET "${entries}" ${j} commandScope)
        if(no_scope)
          set(scope 0)
        endif()
        if(NOT scope MATCHES "^[0-9]+$")
          message(FATAL_ERROR "${key}: command scope ${scope} is not a number")
        endif()
        cxx_text(permission_text "${permission}")
        string(APPEND rows "    CapabilityRow{${key_text}, ${permission_text}, ${scope}},\n")
        math(EXPR count "${count} + 1")
      endforeach()
    endforeach()
  endif()
  set(${out} "std::array<CapabilityRow, ${count}>{{\n${rows}}}" PARENT_SCOPE)
endfunction()

# Rows of a map of scopes: owner (scope number or plugin name), deny, kind ("url"/"path"), pattern.
function(scope_rows out map_name)
  string(JSON map GET "${json}" "${map_name}")
  string(JSON n LENGTH "${map}")
  set(rows "")
  set(count 0)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON owner MEMBER "${map}" ${i})
      cxx_text(owner_text "${owner}")
      foreach(list allow deny)
        string(JSON items GET "${map}" "${owner}" ${list})
        string(JSON m LENGTH "${items}")
        if(m GREATER 0)
          math(EXPR mlast "${m} - 1")
          foreach(j RANGE ${mlast})
            string(JSON entry GET "${items}" ${j})
            string(JSON keys LENGTH "${entry}")
            if(NOT keys EQUAL 1)
              message(FATAL_ERROR "scope ${owner}: an entry must have one key")
            endif()
            string(JSON kind MEMBER "${entry}" 0)
            if(NOT kind STREQUAL "url" AND NOT kind STREQUAL "path")
              message(FATAL_ERROR "scope ${owner}: unknown entry kind ${kind}")
            endif()
            string(JSON pattern GET "${entry}" "${kind}")
            cxx_text(pattern_text "${pattern}")
            if(list STREQUAL "deny")
              set(deny true)
            else()
              set(deny false)
            endif()
            string(APPEND rows "    ScopeRow{${owner_text}, ${deny}, \"${kind}\", ${pattern_text}},\n")
            math(EXPR count "${count} + 1")
          endforeach()
        endif()
      endforeach()
    endforeach()
  endif()
  set(${out} "std::array<ScopeRow, ${count}>{{\n${rows}}}" PARENT_SCOPE)
endfunction()

string(JSON windows GET "${json}" windows)
string(JSON nwin LENGTH "${windows}")
set(window_rows "")
if(nwin GREATER 0)
  math(EXPR wlast "${nwin} - 1")
  foreach(i RANGE ${wlast})
    string(JSON w GET "${windows}" ${i})
    cxx_text(w_text "${w}")
    string(APPEND window_rows "    std::string_view{${w_text}},\n")
  endforeach()
endif()
string(JSON origin GET "${json}" origin)
cxx_text(origin_text "${origin}")
grant_rows(allow_rows allow)
grant_rows(deny_rows deny)
scope_rows(command_scope_rows commandScopes)
scope_rows(plugin_scope_rows pluginScopes)

set(content "// Generated at build time from app-config/capabilities.json. Do not edit.
#include <array>

#include \"shell/plugins/host/capability_data.hpp\"

namespace tavrix::shell::plugins {
namespace {

constexpr auto kWindows = std::array<std::string_view, ${nwin}>{{
${window_rows}}};
constexpr auto kAllow = ${allow_rows};
constexpr auto kDeny = ${deny_rows};
constexpr auto kCommandScopes = ${command_scope_rows};
constexpr auto kPluginScopes = ${plugin_scope_rows};

}  // namespace

const CapabilityData& builtin_capability_data() {
  static const CapabilityData data{kWindows, ${origin_text}, kAllow, kDeny, kCommandScopes, kPluginScopes};
  return data;
}

}  // namespace tavrix::shell::plugins
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
