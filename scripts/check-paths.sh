#!/usr/bin/env bash
# Source check: text at the system boundary. Every path and argument inside the program is UTF-8;
# only the platform layer (src/platform) converts to and from the system's forms. Outside it, the
# narrow std::filesystem forms are refused, because on Windows they read and write the ANSI code
# page and lose every character outside it:
#   - path.string() / path.generic_string()     -> util::path_text / util::generic_path_text
#   - fs::path(<anything but a plain ASCII literal or a u8 form>)  -> util::u8path(text)
#   - path / std::string(...), path / fmt::format(...), path = std::string(...) -> util::u8path(...)
# Scope: the product's sources (src/ without src/platform, tools/), tests left out. A line may opt
# out with the comment "path-text: narrow on purpose" and a reason (none does today).
# Prints each refused line and exits 1 when there is any.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

patterns=(
  '(\.|->)(generic_)?string\(\)'
  '\b(std::)?(fs|filesystem)::path\s*\(\s*(?!\)|"[\x20-\x7e]*"\s*\)|u8"|std::u8string)'
  '\b(std::)?(fs|filesystem)::path\s+\w+\s*[=({]\s*(std::string\b|[\w:]+\.str\(\)|[\w:]+\.c_str\(\))'
  '/\s*std::string\s*\('
  '/=?\s*(fmt::format\(|\(\s*"[^"]*"\s*\+)'
  '\b\w*(aside|path|file|folder|dir)\w*\s*\+=\s*(fmt::format\(|std::string\b)'
)

files=$(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' 'tools/*.hpp' |
  grep -v '^src/platform/' | grep -vE '_test\.(cpp|hpp)$' | grep -v '/tests/')
bad=0
for p in "${patterns[@]}"; do
  # shellcheck disable=SC2086
  hits=$(grep -nP -- "$p" $files | grep -v 'path-text: narrow on purpose' || true)
  if [ -n "$hits" ]; then
    echo "$hits"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-paths: narrow path conversions outside src/platform (see scripts/check-paths.sh for the UTF-8 forms)"
  exit 1
fi
echo "check-paths: no narrow path conversion outside src/platform"
