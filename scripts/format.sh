#!/usr/bin/env bash
# Formats every C++ source of the tree with the root .clang-format (clang-format 14).
# Usage: scripts/format.sh [--check]
#   --check  changes nothing; prints each place that is not formatted and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The C++ sources: everything under these folders (build trees live in build/, outside them).
folders=(src desktop tests bench fuzz)

sources() {
  find "${folders[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z
}

case "${1:-}" in
  "")
    # Twice: clang-format 14 settles a table whose rows carry comments only on its second pass.
    for pass in 1 2; do
      sources | xargs -0 -n 50 -P "$(nproc)" clang-format --style=file -i
    done ;;
  --check)
    # clang-format --Werror stops at a file's first finding, so a plain dry run reports them;
    # each batch writes its own file, because parallel reports would interleave.
    reports=$(mktemp -d)
    trap 'rm -rf "$reports"' EXIT
    sources | xargs -0 -n 50 -P "$(nproc)" sh -c \
      'clang-format --style=file --dry-run "$@" 2>"$(mktemp -p "$0")"' "$reports"
    findings=$(cat "$reports"/* | grep -c 'warning: code should be clang-formatted' || true)
    if (( findings )); then
      cat "$reports"/*
      echo "$findings places in $(cat "$reports"/* | grep 'warning: code should be clang-formatted' |
        cut -d: -f1 | sort -u | wc -l) files are not formatted (scripts/format.sh formats them)" >&2
      exit 1
    fi ;;
  *)
    echo "usage: $0 [--check]" >&2; exit 2 ;;
esac
