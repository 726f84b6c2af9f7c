# Shared by the scripts/windows-*.sh scripts (sourced, not run): package installs, and
# deb-src entries derived from the machine's own apt sources. Root commands and apt-get
# come from apt-common.sh. The sourcing script defines say() and CACHE_ROOT.

. "$(dirname "${BASH_SOURCE[0]}")/apt-common.sh"

# install_missing_packages PACKAGE...
install_missing_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q ' installed$' ||
      missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  if ! apt_get install -y -q --no-install-recommends "${missing[@]}" >&2; then
    apt_get update -q >&2
    apt_get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

# deb-src entries for the machine's own Debian release, derived from its enabled "deb"
# entries (one-line and deb822 forms), so no mirror is named here.
write_source_entries() {
  local target_dir=$1 codename source_list source_parts file
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { say "cannot tell the Debian release (VERSION_CODENAME)"; exit 1; }
  eval "$(apt-config shell source_list Dir::Etc::SourceList/f source_parts Dir::Etc::SourceParts/d)"

  : >"$target_dir/sources.list"
  for file in "$source_list" "$source_parts"*.list; do
    [ -f "$file" ] || continue
    awk -v release="$codename" '
      $1 == "deb" {
        # deb [options] uri suite components...
        i = 2
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite == release || index(suite, release "-") == 1) {
          sub(/^deb/, "deb-src"); print
        }
      }' "$file" >>"$target_dir/sources.list"
  done

  local n=0
  for file in "$source_parts"*.sources; do
    [ -f "$file" ] || continue
    n=$((n + 1))
    awk -v release="$codename" '
      function flush() {
        if (nlines > 0 && has_deb && enabled && kept_suites != "") {
          for (j = 1; j <= nlines; j++) {
            if (lines[j] ~ /^Types:/) print "Types: deb-src"
            else if (lines[j] ~ /^Suites:/) print "Suites:" kept_suites
            else print lines[j]
          }
          print ""
        }
        nlines = 0; has_deb = 0; enabled = 1; kept_suites = ""
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      {
        lines[++nlines] = $0
        if ($1 == "Types:") { for (k = 2; k <= NF; k++) if ($k == "deb") has_deb = 1 }
        if ($1 == "Enabled:" && tolower($2) == "no") enabled = 0
        if ($1 == "Suites:") {
          for (k = 2; k <= NF; k++)
            if ($k == release || index($k, release "-") == 1) kept_suites = kept_suites " " $k
        }
      }
      END { flush() }' "$file" >"$target_dir/sources.list.d/derived-$n.sources"
  done

  if ! grep -qs . "$target_dir/sources.list" "$target_dir"/sources.list.d/*.sources; then
    say "no deb entry for $codename in the machine's apt sources"
    exit 1
  fi
}

# Points apt at a private configuration in $1 whose only entries are the deb-src lines
# derived from the machine's sources (the system's apt state stays untouched), exports
# APT_CONFIG and reads the source index.
use_private_source_index() {
  local apt_dir=$1
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  write_source_entries "$apt_dir"
  cat >"$apt_dir/apt.conf" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "root";
EOF
  export APT_CONFIG="$apt_dir/apt.conf"
  say "reading the source index"
  apt-get update -q >&2
}

# The folder outside the clone that holds the Windows build's caches, writable for us.
prepare_cache_root() {
  if [ ! -w "$CACHE_ROOT" ] && [ ! -e "$CACHE_ROOT" ]; then
    as_root mkdir -p "$CACHE_ROOT"
    as_root chown "$(id -u):$(id -g)" "$CACHE_ROOT"
  fi
}
