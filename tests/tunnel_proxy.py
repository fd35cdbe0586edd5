#!/usr/bin/env python3
"""A stand-in for the tunnel client in the browser test: TLS on 127.0.0.1:443 forwarded to the
stream server, as the tunnel service forwards its public address.

usage: tunnel_proxy.py SERVER_URL CERT KEY PUBLIC_ADDRESS

SERVER_URL is the client's --url (http://127.0.0.1:PORT). Once listening it prints a line holding
PUBLIC_ADDRESS, as the client prints its quick-tunnel link, then forwards every connection.
"""
import asyncio
import ssl
import sys


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    url, cert, key, public = sys.argv[1:5]
    port = int(url.rsplit(":", 1)[1])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    async def handle(cr, cw):
        try:
            ur, uw = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            cw.close()
            return
        await asyncio.gather(pump(cr, uw), pump(ur, cw))

    server = await asyncio.start_server(handle, "127.0.0.1", 443, ssl=ctx)
    print(f"INF |  {public}  |", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
