#!/usr/bin/env bash
# Prepares a machine for Fenlo and builds it: Debian packages, the virtual environment in
# .venv, and the extension module installed into it. Each step is skipped when it is
# already done, so a second run with nothing changed takes a few seconds.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
# mosquitto: the MQTT broker the bridge's tests and the MQTT example start on the loopback
# interface (with mosquitto_passwd for its password files); mosquitto-clients: mosquitto_pub
# and mosquitto_sub, which they talk to it with; openssl: the CA and certificates of the
# tests' TLS listeners.
APT_PACKAGES=(g++ pkg-config libpcre2-dev graphviz libgtest-dev python3-venv
              libmosquitto-dev mosquitto mosquitto-clients openssl nlohmann-json3-dev)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  "$PYTHON" -m venv "$VENV"
fi
stamp="$VENV/.requirements.sha256"
want=$(sha256sum "$ROOT/tools/requirements-dev.txt" | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages"
  "$VENV/bin/pip" install -q --disable-pip-version-check -r "$ROOT/tools/requirements-dev.txt"
  echo "$want" >"$stamp"
fi

# The module, built incrementally in build/wheel-* and installed into the environment.
"$VENV/bin/pip" install -q --disable-pip-version-check --no-build-isolation --no-deps "$ROOT"
