#!/bin/sh
# The shared library exports exactly the functions its two headers declare.
# Usage: exports_match_headers.sh LIBRARY INCLUDE_DIR
set -eu
library=$1
include=$2
want=$(cat "$include/Kelvor_MCU_Update.h" "$include/Kelvor_MCU_Update_Ext.h" |
  grep -oE 'MCU_UPDATE_CALL MCU_[A-Za-z_]+' | cut -d' ' -f2 | sort)
have=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort)
if [ "$have" != "$want" ]; then
  echo "exported but not declared:"; echo "$have" | grep -vxF "$want" || true
  echo "declared but not exported:"; echo "$want" | grep -vxF "$have" || true
  exit 1
fi
echo "$(echo "$want" | wc -l) exports, as declared"
