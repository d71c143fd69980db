#!/usr/bin/env bash
# Compiles the Windows side for a Windows target, syntax only: platform/win32.cpp
# and every other source that includes Windows headers. Debian's MinGW-w64
# headers stand in for the Windows SDK; Debian's own headers serve for the
# libraries (Asio, OpenSSL, fmt), which is enough for a syntax check.
# Usage: win32_syntax.sh SOURCE_ROOT CLANGXX [FILE...] (files relative to the
# root; without any, the Windows side is looked up as said above).
set -euo pipefail
root=$1
cxx=$2
shift 2
gcc_inc=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | sort -V | tail -n 1)
if [ -z "$gcc_inc" ] || [ ! -f /usr/x86_64-w64-mingw32/include/windows.h ]; then
  echo "MinGW-w64 headers missing: run scripts/setup.sh" >&2
  exit 1
fi

cd "$root"
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  files=(core/src/platform/win32.cpp)
  while IFS= read -r f; do
    [ "$f" = core/src/platform/win32.cpp ] || files+=("$f")
  done < <(grep -rlE '#include <(windows|winsock2|ws2tcpip)\.h>' --include='*.cpp' --include='*.hpp' \
             core/src customer-core/src customer/src 2>/dev/null | sort)
fi

status=0
for f in "${files[@]}"; do
  if "$cxx" --target=x86_64-w64-mingw32 -std=c++20 -fsyntax-only -Wall -Wextra -Werror \
      -isystem "$gcc_inc" -isystem "$gcc_inc/x86_64-w64-mingw32" \
      -Icore/src -Icustomer-core/src -Icustomer/src \
      -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW -DBOOST_ASIO_DISABLE_BOOST_ARRAY=1 \
      -DBOOST_BEAST_SEPARATE_COMPILATION -x c++ "$f"; then
    echo "ok   $f"
  else
    echo "FAIL $f" >&2
    status=1
  fi
done
exit $status
