# Sourced by the CI scripts. run_tests PROGRAM [ARGS] runs a GoogleTest
# program; each pattern of its --gtest_filter must name a test, so that a
# test renamed or moved fails the run instead of leaving nothing to run.
run_tests() {
  local program=$1 arg filter="" pattern
  for arg in "${@:2}"; do
    [[ $arg == --gtest_filter=* ]] && filter=${arg#--gtest_filter=}
  done
  if [[ -n $filter ]]; then
    IFS=':' read -ra patterns <<<"$filter"
    for pattern in "${patterns[@]}"; do
      if ! "$program" --gtest_list_tests --gtest_filter="$pattern" | grep -q '^  '; then
        echo "no test of $program matches $pattern" >&2
        return 1
      fi
    done
  fi
  "$@"
}
