#!/usr/bin/env bash
# Installs the Debian packages the build, the programs and the tests need.
# As root it installs what is missing; otherwise it names the missing
# packages and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libpcre2-dev
  netbase python3 zip unzip
  postfix inn2 dovecot-pop3d python3-aiosmtpd
  groff-base multimail tmux
)
# The benchmarks' peer programs: scripts/bench asks for them with --bench.
if [ "${1:-}" = --bench ]; then
  packages+=(mpop suck)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# inn2's set-up fails on a host name without a domain; a half-configured
# package counts as missing.
if dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q 'half-configured\|unpacked'; then
  missing+=(inn2)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
unset INNCONF
# inn2 needs a mail transport; preseed postfix so it stays local and unused.
echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
echo "postfix postfix/mailname string localhost" | debconf-set-selections
apt-get update -q >/dev/null
install() {
  apt-get install -y -q --no-install-recommends "$@" >/tmp/kelpie-apt.log 2>&1
}
if ! install "${missing[@]}"; then
  # The inn2 postinst refuses a host name without a domain; give it one and
  # finish the configuration.
  if [ -f /etc/news/inn.conf ]; then
    sed -i 's/^#\?domain:.*/domain: localdomain/' /etc/news/inn.conf
  fi
  dpkg --configure -a >>/tmp/kelpie-apt.log 2>&1 || true
  install "${missing[@]}" || { cat /tmp/kelpie-apt.log >&2; exit 1; }
fi
