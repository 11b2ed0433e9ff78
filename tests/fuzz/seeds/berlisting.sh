#!/usr/bin/env bash
# Same real DER as the dumper's seeds.
exec "$(cd "$(dirname "$0")" && pwd)/dump.sh" "$1"
