"""A loopback SMTP server for the mail report tests.

Usage: smtp_sink.py DIR [--user NAME --password PW] [--no-starttls]

Listens on a port the kernel chooses and stores every message as DIR/<n>.eml with DIR/<n>.env
(envelope sender, recipients, the AUTH mechanism and login used, and whether the session ran
under TLS, one per line). Every AUTH attempt is appended to DIR/auth.log as "<mechanism> <login>
ok|denied". Only NAME with PW logs in; without --user every log-in is refused.

By default it offers STARTTLS with a certificate for 127.0.0.1 made at start with openssl in
DIR/tls/ and, like a real server, takes AUTH only after STARTTLS. With --no-starttls it offers
no TLS and takes AUTH in the clear, so a client that sends its password unencrypted shows up in
auth.log. It prints "CERT <path>" (with STARTTLS) and then "PORT <n>" when it is ready."""
import argparse
import asyncio
import os
import ssl
import subprocess

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("dir")
parser.add_argument("--user")
parser.add_argument("--password", default="")
parser.add_argument("--no-starttls", action="store_true")
args = parser.parse_args()
out_dir = args.dir
count = 0


class Sink:
    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        base = os.path.join(out_dir, str(count))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write("from " + envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write("to " + r + "\n")
            f.write("auth " + str(getattr(session, "quendel_mechanism", "")) + "\n")
            login = session.auth_data.login.decode() if session.auth_data else ""
            f.write("login " + login + "\n")
            f.write("tls " + ("yes" if session.ssl else "no") + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode(errors="replace")
    password = auth_data.password.decode(errors="replace")
    ok = args.user is not None and login == args.user and password == args.password
    with open(os.path.join(out_dir, "auth.log"), "a") as f:
        f.write("%s %s %s\n" % (mechanism, login, "ok" if ok else "denied"))
    if ok:
        session.quendel_mechanism = mechanism
    if not ok:
        return AuthResult(success=False, handled=False)  # answered 535 by the server
    return AuthResult(success=True, auth_data=auth_data)


def make_tls_context():
    tls_dir = os.path.join(out_dir, "tls")
    os.makedirs(tls_dir, exist_ok=True)
    cert = os.path.join(tls_dir, "cert.pem")
    key = os.path.join(tls_dir, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context, cert


async def main():
    loop = asyncio.get_running_loop()
    handler = Sink()
    tls_context = None
    if not args.no_starttls:
        tls_context, cert = make_tls_context()
        print("CERT", cert, flush=True)
    server = await loop.create_server(
        lambda: SMTP(handler, authenticator=authenticator, tls_context=tls_context,
                     auth_require_tls=tls_context is not None),
        "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
