/*
 * Points the table at the real system calls, in member order.
 */
#include "router_io.h"

#include <unistd.h>

namespace rareroz {

RouterIo routerIo = {read,    readv,     sendmsg,   send,
                     accept4, epoll_ctl, getsockopt};

}  // namespace rareroz
