"""A loopback SMTP server for the mail report tests: listens on a port the kernel chooses,
prints "PORT <n>", and stores every message as <dir>/<n>.eml with <dir>/<n>.env (envelope
sender, recipients and the AUTH mechanism used, one per line)."""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP, AuthResult

out_dir = sys.argv[1]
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
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    session.quendel_mechanism = mechanism
    return AuthResult(success=True, auth_data=auth_data)


async def main():
    loop = asyncio.get_running_loop()
    handler = Sink()
    server = await loop.create_server(
        lambda: SMTP(handler, authenticator=authenticator, auth_require_tls=False),
        "127.0.0.1", 0)
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
