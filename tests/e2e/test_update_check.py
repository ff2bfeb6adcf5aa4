"""End-to-end: the start-up update check against a loopback HTTPS server, the header link and
the update dialog's list of changes, in the test build pointed at that server."""
from __future__ import annotations

import datetime
import http.server
import ipaddress
import json
import shutil
import ssl
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import App, program  # noqa: E402

pytestmark = pytest.mark.skipif(not program().exists(), reason="stemcard-automation is not built")

VERSIONS = {
    "success": True,
    "allVersions": [
        {"version": "3.1.0", "releaseDate": "2024-11-02"},
        {"version": "3.2.0", "releaseDate": "2025-03-01",
         "changes": [{"type": "new", "description": "Faster card scan"},
                     {"type": "fix", "description": "Stop no longer hangs"}],
         "downloadUrls": {"linux": "https://example.com/stemcard_3.2.0_amd64.deb"}},
    ],
}


def make_pki(folder: Path) -> tuple[Path, Path, Path]:
    """A CA made for this run and a certificate for 127.0.0.1 that it signed."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Stemcard e2e CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    ca_path, cert_path, key_path = folder / "ca.pem", folder / "cert.pem", folder / "key.pem"
    ca_path.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_path, cert_path, key_path


class Server:
    """An HTTPS server on 127.0.0.1 (port chosen by the system) answering the versions list."""

    def __init__(self, cert: Path, key: Path, status: int = 200, body: dict | None = None):
        self.requests: list[tuple[str, str]] = []
        outer = self
        payload = json.dumps(body if body is not None else VERSIONS).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                outer.requests.append((self.path, self.headers.get("User-Agent", "")))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def pki():
    folder = Path(tempfile.mkdtemp(prefix="stemcard-e2e-update-"))
    yield make_pki(folder)
    shutil.rmtree(folder, ignore_errors=True)


def dialog_text(app: App) -> str:
    return app.execute("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : null;")


def test_header_link_opens_the_dialog_with_the_servers_changes(display, pki):
    ca, cert, key = pki
    server = Server(cert, key)
    try:
        env = {"STEMCARD_TEST_UPDATE_URL": server.url, "STEMCARD_TEST_UPDATE_CA": str(ca)}
        with App(display, extra_env=env) as app:
            app.wait_ready()
            app.wait_for("return [...document.querySelectorAll('header button')]"
                         ".some(b => b.textContent === 'Update available \u2197')")
            app.execute("[...document.querySelectorAll('header button')]"
                        ".find(b => b.textContent === 'Update available \u2197').click();")
            app.wait_for("const d = document.querySelector('[role=dialog]');"
                         "return !!d && d.innerText.includes('Faster card scan');")
            text = dialog_text(app)
            assert "Update Available" in text
            assert "v3.2.0" in text and "Latest" in text and "March 1, 2025" in text
            assert "Stop no longer hangs" in text
            assert "v3.1.0" in text  # the running version, not a listed entry
            assert "Download Latest Version" in text
        # The start-up check and the dialog's own check, each one GET with the program's agent.
        assert server.requests == [("/api/versions", "Stemcard/3.1.0")] * 2
    finally:
        server.close()


def test_a_failing_server_shows_no_link(display, pki):
    ca, cert, key = pki
    server = Server(cert, key, status=500, body={"error": "down"})
    try:
        env = {"STEMCARD_TEST_UPDATE_URL": server.url, "STEMCARD_TEST_UPDATE_CA": str(ca)}
        with App(display, extra_env=env) as app:
            app.wait_ready()
            reply = app.invoke("check_for_updates")
            assert reply == {"ok": False,
                             "error": f"HTTP status server error (500 Internal Server Error) for url ({server.url}/api/versions)"}
            # The page's own start-up check has been answered too before the header is read.
            deadline = time.time() + 20
            while len(server.requests) < 2 and time.time() < deadline:
                time.sleep(0.1)
            assert len(server.requests) == 2
            time.sleep(1)
            assert not app.execute("return [...document.querySelectorAll('header button')]"
                                   ".some(b => b.textContent.startsWith('Update available'))")
    finally:
        server.close()
