# Sourced by the by-hand scripts that build libraries from Debian's source packages
# (scripts/tsan.sh, scripts/windows.sh). Debian's sources come from the mirror that serves the
# installed Qt, through an apt state of our own: the machine's apt configuration is left as it is.
#   debian_sources_setup <apt state folder>
# writes that folder's sources.list and sets debian_apt_options (for apt-get and apt-cache) and
# debian_mirror and debian_suite (for messages).
debian_sources_setup() {
  local state="$1" origin
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/sources.list.d"
  origin="$(apt-cache policy libqt5core5a | awk '/^ +\*\*\*/{getline; print; exit}')"
  debian_mirror="$(awk '{print $2}' <<<"$origin")"
  debian_suite="$(awk '{split($3, s, "/"); print s[1]}' <<<"$origin")"
  if [[ "$debian_mirror" != http* ]]; then
    debian_mirror="http://deb.debian.org/debian"
    debian_suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  fi
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $debian_mirror $debian_suite main" \
    >"$state/sources.list"
  debian_apt_options=(-o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=$state/sources.list.d"
                      -o "Dir::State::Lists=$state/lists" -o "Dir::Cache=$state/cache"
                      -o "APT::Sandbox::User=$(id -un)")
}
