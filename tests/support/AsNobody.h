#pragma once
// Root passes every permission check, so a test of missing rights proves
// nothing when it runs as root. While an AsNobody lives, a test run as root
// acts as the user "nobody" (effective user only); under any other user it
// changes nothing. Objects the test makes for it to read must be open to
// others (a temporary folder is the owner's alone until chmod'ed).
#include <QtGlobal>

#include <unistd.h>

struct AsNobody {
    bool active = false;
    AsNobody()
    {
        if (::geteuid() == 0)
            active = ::seteuid(65534) == 0;
    }
    ~AsNobody()
    {
        if (active && ::seteuid(0) != 0)
            qFatal("could not return to root");
    }
    AsNobody(const AsNobody&) = delete;
    AsNobody& operator=(const AsNobody&) = delete;
};
