#include "net/net.h"

#include "console/console.h"
#include "main/ftpinfo.h"

#include <cstdlib>
#include <cstring>

namespace dorv {

static sockaddr_in ipv4_addr(uint32_t addr_net, int port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = addr_net;
    return a;
}

sock_t tcp_connect(const char *ip_text, int port) {
    sockaddr_in remote_addr = ipv4_addr(inet_addr(ip_text), port);
    sock_t sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == NO_SOCKET) sock_perror("client: can't open stream socket");
    if (sock_connect(sock, &remote_addr, ftpinfo.connect_timeout_ms) == -1)
        sock_perror("client: can't bind to local address");
    else
        dbg_print("Connection to remote server established.\n");
    return sock;
}

int get_local_ip(sock_t sock, unsigned char out[4]) {
    sockaddr_in mysrv;
    sock_len_t addrlen = sizeof mysrv;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&mysrv), &addrlen) == -1) return -1;
    std::memcpy(out, &mysrv.sin_addr.s_addr, 4);
    return 0;
}

int tcp_listen(sock_t *sock, int *port) {
    *sock = socket(AF_INET, SOCK_STREAM, 0);
    if (*sock == NO_SOCKET) sock_perror("server: can't open new socket");
    sockaddr_in serv_addr = ipv4_addr(htonl(INADDR_ANY), *port);
    if (bind(*sock, reinterpret_cast<sockaddr *>(&serv_addr), sizeof serv_addr) == -1) {
        sock_perror("server:can't bind local address");
        std::exit(1);
    }
    if (*port == 0) {
        sock_len_t addrlen = sizeof serv_addr;
        if (getsockname(*sock, reinterpret_cast<sockaddr *>(&serv_addr), &addrlen) == -1) {
            sclose(*sock);
            *sock = NO_SOCKET;
            dbg_print("Failed to open server socket.\n");
            return -1;
        }
        *port = ntohs(serv_addr.sin_port);
    }
    listen(*sock, 1);
    dbg_print("Server socket ready to accept client connection.\n");
    return 0;
}

sock_t tcp_accept(sock_t sock, sockaddr_in *peer) {
    sockaddr_in client_addr;
    sock_len_t clilen = sizeof client_addr;
    sock_t s = accept(sock, reinterpret_cast<sockaddr *>(&client_addr), &clilen);
    if (s == NO_SOCKET) {
        sock_perror("accept error");
        std::exit(-1);
    }
    dbg_print("Server socket accepted new connection from requesting client.\n");
    *peer = client_addr;
    return s;
}

int tcp_finish_send(sock_t sock, int timeout_ms) {
    if (sock_shutdown_send(sock) == -1) return -1;
    char sink[512]; // a server has nothing to say here; whatever comes is dropped
    for (;;) {
        if (sock_wait_readable(sock, timeout_ms) != 1) return -1;
        long n = sock_recv(sock, sink, sizeof sink);
        if (n == 0) return 0;
        if (n < 0) return -1;
    }
}

} // namespace dorv
