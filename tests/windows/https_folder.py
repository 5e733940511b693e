"""Serves one folder over HTTPS on 127.0.0.1, for scripts/check-windows.sh.

Usage: https_folder.py <folder> <certificate.pem> <key.pem>
Prints "listening on https://127.0.0.1:<port>" once it accepts connections.
"""
import functools
import http.server
import ssl
import sys


def main():
    folder, certificate, key = sys.argv[1:4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening on https://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
