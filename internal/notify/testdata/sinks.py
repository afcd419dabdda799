#!/usr/bin/python3
"""Receivers of outgoing notifications for the notify tests.

  sinks.py webhook HOST PORT SECRET LOG
      POST /ok -> 204, /redirect -> 302 with Location, /fail -> 500,
      /slow -> 204 after 3 s, /hold -> 204 once the file LOG.release
      exists. Logs one JSON line per request with the path,
      whether X-LumenWard-Signature (name compared without case) verifies
      against HMAC-SHA-256 of the received bytes, and the body.
  sinks.py push HOST PORT KEYS LOG
      POST /<name>/<status>: decrypts the aes128gcm body (RFC 8291) with the
      subscription keys KEYS holds for <name> ({"name": {"priv": b64url,
      "auth": b64url}}), checks the TTL header and the VAPID token (RFC 8292:
      ES256 with the key in k=, aud the endpoint's origin, exp within 12 h)
      and answers <status>. Logs the plaintext and the checks.
  sinks.py smtp HOST PORT MODE CERT KEY PASSWORD LOG
      MODE plain (no STARTTLS), starttls, or tls (implicit). AUTH PLAIN
      against PASSWORD. Logs EHLO/AUTH/MAIL commands and each message.

Each prints READY on standard output once it listens.
"""
import base64
import hashlib
import hmac
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64d(s):
    s = s.strip()
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def logline(path, obj):
    with open(path, "a") as f:
        f.write(json.dumps(obj) + "\n")


def webhook(host, port, secret, log):
    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            sig = None
            for k, v in self.headers.items():
                if k.lower() == "x-lumenward-signature":
                    sig = v
            want = "sha256=" + hmac.new(secret.encode(), body, hashlib.sha256).hexdigest()
            logline(log, {"path": self.path, "sig": sig, "sig_ok": sig is not None and hmac.compare_digest(sig, want),
                          "content_type": self.headers.get("Content-Type"), "body": body.decode("utf-8", "replace")})
            if self.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "http://127.0.0.1:1/elsewhere")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path == "/fail":
                self.send_response(500)
                self.send_header("Content-Length", "4")
                self.end_headers()
                self.wfile.write(b"oops")
                return
            if self.path == "/slow":
                time.sleep(3)
            if self.path == "/hold":
                while not os.path.exists(log + ".release"):
                    time.sleep(0.05)
            self.send_response(204)
            self.end_headers()

    srv = ThreadingHTTPServer((host, int(port)), H)
    print("READY", flush=True)
    srv.serve_forever()


def push(host, port, keysfile, log):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    keys = json.load(open(keysfile))

    def hkdf(salt, ikm, info, n):
        return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)

    def decrypt(body, priv_b64, auth_b64):
        salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
        as_pub = body[21:21 + idlen]
        ct = body[21 + idlen:]
        priv = ec.derive_private_key(int.from_bytes(b64d(priv_b64), "big"), ec.SECP256R1())
        ua_pub = priv.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), as_pub)
        shared = priv.exchange(ec.ECDH(), peer)
        ikm = hkdf(b64d(auth_b64), shared, b"WebPush: info\x00" + ua_pub + as_pub, 32)
        cek = hkdf(salt, ikm, b"Content-Encoding: aes128gcm\x00", 16)
        nonce = hkdf(salt, ikm, b"Content-Encoding: nonce\x00", 12)
        plain = AESGCM(cek).decrypt(nonce, ct, None)
        if plain[-1:] != b"\x02":
            raise ValueError("bad record delimiter")
        return plain[:-1].decode(), rs

    def check_vapid(authz, origin):
        if not authz.startswith("vapid "):
            return "no vapid scheme"
        parts = dict(p.strip().split("=", 1) for p in authz[6:].split(","))
        token, k = parts["t"], parts["k"]
        head, claims, sig = token.split(".")
        pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64d(k))
        raw = b64d(sig)
        der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
        pub.verify(der, (head + "." + claims).encode(), ec.ECDSA(hashes.SHA256()))
        h = json.loads(b64d(head))
        c = json.loads(b64d(claims))
        if h.get("alg") != "ES256":
            return "alg " + str(h.get("alg"))
        if c.get("aud") != origin:
            return "aud " + str(c.get("aud"))
        now = time.time()
        if not (now < c["exp"] <= now + 12 * 3600 + 5):
            return "exp out of range"
        if not str(c.get("sub", "")).startswith(("mailto:", "https:")):
            return "sub " + str(c.get("sub"))
        return "ok:" + k

    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            _, name, status = self.path.split("/")
            entry = {"name": name, "ttl": self.headers.get("TTL"), "encoding": self.headers.get("Content-Encoding")}
            try:
                entry["plain"], entry["rs"] = decrypt(body, keys[name]["priv"], keys[name]["auth"])
            except Exception as e:  # noqa: BLE001
                entry["decrypt_error"] = repr(e)
            try:
                entry["vapid"] = check_vapid(self.headers.get("Authorization", ""), "http://%s:%s" % (host, port))
            except Exception as e:  # noqa: BLE001
                entry["vapid"] = "error " + repr(e)
            logline(log, entry)
            self.send_response(int(status))
            self.send_header("Content-Length", "0")
            self.end_headers()

    srv = ThreadingHTTPServer((host, int(port)), H)
    print("READY", flush=True)
    srv.serve_forever()


def smtp(host, port, mode, cert, key, password, log):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult

    def tls(session):
        # An implicit-TLS listener speaks nothing else.
        return mode == "tls" or session.ssl is not None

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            logline(log, {"cmd": "EHLO", "arg": hostname, "tls": tls(session)})
            session.host_name = hostname
            return responses

        async def handle_MAIL(self, server, session, envelope, address, mail_options):
            logline(log, {"cmd": "MAIL", "arg": address, "tls": tls(session)})
            envelope.mail_from = address
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            logline(log, {"cmd": "DATA", "from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "data": envelope.original_content.decode("utf-8", "replace"),
                          "tls": tls(session)})
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.password.decode() == password
        logline(log, {"cmd": "AUTH", "arg": mechanism, "user": auth_data.login.decode(), "ok": ok,
                      "tls": tls(session)})
        if ok:
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False)

    ctx = None
    if mode in ("starttls", "tls"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)

    class C(Controller):
        def factory(self):
            return SMTP(self.handler, hostname="sink", authenticator=authenticator,
                        auth_require_tls=False, tls_context=ctx if mode == "starttls" else None,
                        require_starttls=False)

    kw = {}
    if mode == "tls":
        kw["ssl_context"] = ctx
    c = C(Handler(), hostname=host, port=int(port), **kw)
    c.start()
    print("READY", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "webhook":
        webhook(*sys.argv[2:6])
    elif kind == "push":
        push(*sys.argv[2:6])
    elif kind == "smtp":
        smtp(*sys.argv[2:9])
