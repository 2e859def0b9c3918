"""Test certificates for the stand-ins that serve https: a CA made at test
time, and a server certificate it issues for the host the stand-in listens
on. Made with the openssl command line, so the tests need nothing installed
beyond Python and openssl.
"""

import ipaddress
import os
import ssl
import subprocess
import tempfile


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(cert, key, name="Tovra stand-in test CA"):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", key, "-out", cert, "-days", "30",
            "-subj", f"/CN={name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def _subject_names(host):
    try:
        ipaddress.ip_address(host)
        names = [f"IP:{host}"]
    except ValueError:
        names = [f"DNS:{host}"]
    if host != "localhost":
        names.append("DNS:localhost")
    return ",".join(names)


def issue_server_cert(folder, ca_cert, ca_key, host="127.0.0.1"):
    """Issues a certificate for `host` (and localhost) in `folder` as
    server.pem and server.key; answers both paths."""
    key = os.path.join(folder, "server.key")
    request = os.path.join(folder, "server.csr")
    cert = os.path.join(folder, "server.pem")
    extensions = os.path.join(folder, "server.ext")
    with open(extensions, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={_subject_names(host)}\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", request, "-subj", f"/CN={host}")
    openssl("x509", "-req", "-in", request, "-CA", ca_cert, "-CAkey", ca_key,
            "-CAcreateserial", "-CAserial", os.path.join(folder, "ca.srl"),
            "-out", cert, "-days", "2", "-extfile", extensions)
    return cert, key


def server_context(tls_dir, host):
    """A server context with a fresh certificate for `host` from the CA in
    `tls_dir` (ca.pem and ca.key, made there when it has none); answers the
    context and the CA's path. The server's own files are not kept."""
    os.makedirs(tls_dir, exist_ok=True)
    ca_cert = os.path.join(tls_dir, "ca.pem")
    ca_key = os.path.join(tls_dir, "ca.key")
    if not (os.path.exists(ca_cert) and os.path.exists(ca_key)):
        make_ca(ca_cert, ca_key)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    with tempfile.TemporaryDirectory() as scratch:
        context.load_cert_chain(*issue_server_cert(scratch, ca_cert, ca_key, host))
    return context, ca_cert
