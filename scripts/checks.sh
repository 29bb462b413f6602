# Shared by the check scripts: `check DESCRIPTION COMMAND...` counts and prints each outcome under
# the caller's $label; the caller reads $passed and $failed at the end.
passed=0
failed=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    echo "$label: ok: $what"
    passed=$((passed + 1))
  else
    echo "$label: FAILED: $what"
    failed=$((failed + 1))
  fi
}
equal() { [[ $1 == "$2" ]]; }

# Installs the Debian packages named, if any, under the caller's $label: the checks install what
# they use themselves, so that they run on a fresh machine.
install_needed() {
  (($#)) || return 0
  echo "$label: installing $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
