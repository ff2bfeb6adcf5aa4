# The Node.js versions the front end's tools run on (sourced by install-deps.sh and its test).
# Vite 8 and its bundler need ^20.19.0 || >=22.12.0; Vitest 4.1 and jsdom 27 also leave out 23.
NODE_RANGE="^20.19.0 || ^22.12.0 || >=24.0.0"

# node_version_supported VERSION: true when VERSION ("v20.19.0" or "20.19.0", as
# `node --version` or process.versions.node print it) lies in NODE_RANGE.
node_version_supported() {
  local v="${1#v}" major minor patch rest
  v="${v%%[-+]*}"  # a nightly's or pre-release's suffix is ignored
  IFS=. read -r major minor patch rest <<<"$v"
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ && "$patch" =~ ^[0-9]+$ && -z "$rest" ]] || return 1
  major=$((10#$major)) minor=$((10#$minor))
  ((major == 20 && minor >= 19)) || ((major == 22 && minor >= 12)) || ((major >= 24))
}
