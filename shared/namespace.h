#pragma once
// The shared classes are compiled into each library inside that library's
// own namespace (QX_SHARED_NS), so two libraries' copies never bind to each
// other. QX_SHARED_MEDIA selects the media library's variant.
#ifndef QX_SHARED_NS
#error "QX_SHARED_NS must name the library's namespace"
#endif
#ifndef QX_SHARED_MEDIA
#define QX_SHARED_MEDIA 0
#endif
