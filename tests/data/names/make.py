#!/usr/bin/env python3
"""Makes the certificates of this folder: openssl writes each one with
placeholder names of the right length, then the placeholders are swapped
for the bytes openssl will not take on its command line (NUL, CR LF, 0xFF).
The signatures no longer match; the listings do not check them."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CONFIG = """
[req]
distinguished_name = dn
[dn]
[nul_dir]
CN = nulZhere
O = Org
[crlf_dir]
CN = line1QQline2
[nc_dir]
CN = aQQb
"""

# name: (subject, extensions, swaps); the subject's placeholders stand in the issuer too.
CERTS = {
    "forged-lines.der": (
        "/CN=evilQQ SubjectName= C=US, CN=forged",
        ["subjectAltName=email:alice@good.exampleZ.evil.example,dirName:nul_dir,"
         "dirName:crlf_dir,DNS:badY.example,URI:http://a.exampleQQb/"],
        [(b"evilQQ", b"evil\r\n"), (b"good.exampleZ", b"good.example\0"), (b"nulZ", b"nul\0"),
         (b"line1QQ", b"line1\r\n"), (b"badY", b"bad\xff"), (b"exampleQQb", b"example\r\nb")],
    ),
    "crlf-email.der": (
        "/CN=nulZsubject",
        ["subjectAltName=email:xQQy@z.example"],
        [(b"nulZ", b"nul\0"), (b"xQQy", b"x\r\ny")],
    ),
    "forged-constraints.der": (
        "/CN=constraints",
        ["basicConstraints=critical,CA:TRUE",
         "nameConstraints=permitted;DNS:okQQ.example,excluded;dirName:nc_dir,excluded;email:mZ@b.example"],
        [(b"okQQ", b"ok\r\n"), (b"aQQb", b"a\r\nb"), (b"mZ@", b"m\0@")],
    ),
    "big-arc-rid.der": (
        "/CN=big arc",
        ["subjectAltName=RID:2.999.18446744073709551616,DNS:after.example"],
        [],
    ),
}


def make(tmp, name, subject, extensions, swaps):
    conf = os.path.join(tmp, "names.cnf")
    with open(conf, "w") as f:
        f.write(CONFIG)
    key, pem, der = (os.path.join(tmp, n) for n in ("k.pem", "c.pem", "c.der"))
    cmd = ["openssl", "req", "-x509", "-nodes", "-days", "3650", "-utf8", "-config", conf, "-subj", subject,
           "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", key, "-out", pem]
    for e in extensions:
        cmd += ["-addext", e]
    subprocess.run(cmd, check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", der], check=True)
    data = open(der, "rb").read()
    for old, new in swaps:
        assert len(old) == len(new) and data.count(old) >= 1, (name, old)
        data = data.replace(old, new)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for name, (subject, extensions, swaps) in CERTS.items():
            make(tmp, name, subject, extensions, swaps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
