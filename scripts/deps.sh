#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need.
# As root it installs what is missing; otherwise it names the missing
# packages and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpcre2-dev zlib1g-dev
  netbase python3 zip unzip
  postfix inn2 dovecot-pop3d python3-aiosmtpd
  groff-base multimail tmux lintian
)
# The benchmarks' peer programs: scripts/bench asks for them with --bench.
if [ "${1:-}" = --bench ]; then
  packages+=(mpop suck fetchmail)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
unset INNCONF
# inn2 depends on a mail transport. Named here, postfix is the one that
# comes, answered through debconf to stay local: no test sends through it
# (the send tests run their own SMTP servers on loopback); it is the MTA a
# private Postfix of a test would start from.
echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
echo "postfix postfix/mailname string localhost" | debconf-set-selections
apt-get update -q >/dev/null
log=$(mktemp /tmp/kelpie-apt-XXXXXX.log)
work=$(mktemp -d)
trap 'rm -rf "$work" "$log"' EXIT
install() {
  apt-get install -y -q --no-install-recommends "$@" >>"$log" 2>&1
}
# inn2's set-up refuses a host name without a domain, as every INN program
# does when inn.conf names none. The tests' INN runs from a copy of
# /etc/news of its own, which sets the domain; the set-up gets the same
# from a copy of inn.conf named by INNCONF, so /etc/news stays as the
# package left it.
configure_inn2() {
  sed 's/^#\?domain:.*/domain: localdomain/' /etc/news/inn.conf >"$work/inn.conf"
  grep -q '^domain:' "$work/inn.conf" || echo 'domain: localdomain' >>"$work/inn.conf"
  INNCONF=$work/inn.conf dpkg --configure -a >>"$log" 2>&1
}
if ! install "${missing[@]}"; then
  if [ -f /etc/news/inn.conf ]; then configure_inn2 || true; fi
  install "${missing[@]}" || { cat "$log" >&2; exit 1; }
fi
