"""Loopback SMTP server for tests, built on aiosmtpd.

Started by tests/support/smtp_peer.cpp as `python3 smtp_peer.py CONFIG.json EVENTS.jsonl`. It listens on a
free port of 127.0.0.1, prints "PORT <n>" once it accepts connections, appends one JSON object per event to
EVENTS.jsonl (flushed before the client hears the answer) and ends when its standard input closes.
"""

import asyncio
import base64
import email
import email.policy
import hashlib
import hmac
import json
import os
import secrets
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism

with open(sys.argv[1], encoding="utf-8") as f:
    CONFIG = json.load(f)
EVENTS = open(sys.argv[2], "a", encoding="utf-8")
IMPLEMENTED = ("CRAM-MD5", "PLAIN", "LOGIN")


def record(**event):
    EVENTS.write(json.dumps(event, ensure_ascii=True) + "\n")
    EVENTS.flush()


def text(value):
    """Client texts may carry bytes that are not UTF-8; events must stay valid JSON."""
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def check_login(mechanism, login, password_ok):
    ok = (password_ok and not CONFIG["refuse_login"] and mechanism not in CONFIG["refuse_mechanisms"]
          and login == CONFIG["user"])
    record(ev="auth", mechanism=mechanism, login=login, ok=ok)
    return AuthResult(success=ok, handled=False, auth_data=LoginPassword(login.encode(), b""))


def authenticator(server, session, envelope, mechanism, auth_data):
    return check_login(mechanism, text(auth_data.login), text(auth_data.password) == CONFIG["password"])


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname  # with this hook in place aiosmtpd leaves that to the handler
        out = [r for r in responses if not r[4:].upper().startswith("AUTH")]
        mechanisms = CONFIG["auth_mechanisms"]
        # Like real submission servers, offer AUTH only once the session is encrypted.
        if mechanisms and (server.secure() or CONFIG["tls"] == "none"):
            out.insert(len(out) - 1, "250-AUTH " + " ".join(mechanisms))
        return out

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in (a.lower() for a in CONFIG["refuse_recipients"]):
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        headers, defects = [], [type(d).__name__ for d in msg.defects]
        for name, value in msg.items():
            headers.append([name, str(value)])
            defects.extend(type(d).__name__ for d in getattr(value, "defects", ()))
        try:
            body = msg.get_content().replace("\r\n", "\n")
        except Exception as error:  # a body Python cannot decode is a finding, not a crash of the peer
            body = None
            defects.append("get_content: " + str(error))
        record(ev="message", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
               data=base64.b64encode(raw).decode(), headers=headers, body=body, defects=defects)
        return "250 2.0.0 OK queued"


class PeerSMTP(SMTP):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._recorded_end = False
        for verb, method in list(self._smtp_methods.items()):
            self._smtp_methods[verb] = self._observe(verb, method)

    def secure(self):
        return CONFIG["tls"] == "implicit" or self._tls_protocol is not None

    def _observe(self, verb, method):
        async def observed(arg):
            shown = arg or ""
            if verb == "AUTH":  # the mechanism only: the rest may carry credentials
                shown = shown.split()[0] if shown.split() else ""
            record(ev="command", verb=verb, arg=text(shown), tls=self.secure())
            if verb == CONFIG["close_on"]:
                self.transport.close()
                return
            if verb == CONFIG["stall_on"]:
                await asyncio.get_running_loop().create_future()
            await method(arg)
        return observed

    async def _handle_client(self):
        record(ev="connect", tls=self.secure())
        if CONFIG["close_on"] == "CONNECT":
            self.transport.close()
            return
        if CONFIG["stall_on"] == "CONNECT":
            await asyncio.get_running_loop().create_future()
        await super()._handle_client()

    def connection_lost(self, error):
        if not self._recorded_end:
            self._recorded_end = True
            record(ev="disconnect")
        super().connection_lost(error)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, _, args):
        challenge = f"<{secrets.token_hex(8)}.{os.getpid()}@peer.localhost>".encode()
        answer = await self.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        login, _, digest = answer.rpartition(b" ")
        expected = hmac.new(CONFIG["password"].encode(), challenge, hashlib.md5).hexdigest().encode()
        return check_login("CRAM-MD5", text(login), hmac.compare_digest(digest, expected))


async def main():
    loop = asyncio.get_running_loop()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CONFIG["cert_file"], CONFIG["key_file"])
    mode = CONFIG["tls"]

    def factory():
        return PeerSMTP(Handler(), hostname="peer.localhost", ident="test peer",
                        tls_context=context if mode == "starttls" else None, auth_require_tls=False,
                        authenticator=authenticator,
                        auth_exclude_mechanism=[m for m in IMPLEMENTED if m not in CONFIG["auth_mechanisms"]],
                        timeout=60, loop=loop)

    server = await loop.create_server(factory, host="127.0.0.1", port=0,
                                      ssl=context if mode == "implicit" else None)
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)

    done = loop.create_future()

    def on_stdin():
        if not os.read(0, 4096) and not done.done():
            done.set_result(None)

    loop.add_reader(0, on_stdin)
    await done
    server.close()


asyncio.run(main())
