"""SMTP listener for the mail tests: implicit TLS, AUTH PLAIN, recorded
deliveries, refusable recipients. Runs until its standard input closes."""

import argparse
import asyncio
import json
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--users", required=True, help="JSON object: address -> password")
    parser.add_argument("--record", required=True, help="file that gets one JSON line per delivery")
    parser.add_argument("--refuse", default="", help="comma-separated recipients to refuse")
    args = parser.parse_args()

    with open(args.users, encoding="utf-8") as f:
        users = json.load(f)
    refused = {a for a in args.refuse.split(",") if a}

    def authenticator(server, session, envelope, mechanism, auth_data):
        if mechanism != "PLAIN" or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8")
        password = auth_data.password.decode("utf-8")
        ok = users.get(login) == password
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in refused:
                return "550 5.1.1 <%s>: Recipient address rejected" % address
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            entry = {
                "ehlo": session.host_name,
                "login": session.auth_data.login.decode("utf-8")
                if isinstance(session.auth_data, LoginPassword) else "",
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("utf-8", "replace"),
            }
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
            return "250 Message accepted for delivery"

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    controller = Controller(Handler(), hostname="127.0.0.1", port=args.port, ssl_context=context,
                            authenticator=authenticator, auth_require_tls=False)
    controller.start()
    print("ready", flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
