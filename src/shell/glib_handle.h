/*
 * Deleters and unique_ptr aliases that hand the release of a GLib value to scope exit, each
 * calling the GLib release function that matches the value's kind. A handle holding null releases
 * nothing.
 */
#pragma once

// Small RAII handles for GLib-owned values.

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace vantorix::shell {

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
struct GFree {
    // No null check is needed here: g_free ignores a null pointer.
    void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorFree {
    void operator()(GError* error) const
    {
        if (error)
            g_error_free(error);
    }
};
struct GBytesUnref {
    void operator()(GBytes* bytes) const
    {
        if (bytes)
            g_bytes_unref(bytes);
    }
};

struct GVariantUnref {
    void operator()(GVariant* variant) const
    {
        if (variant)
            g_variant_unref(variant);
    }
};

// The object type is the parameter, e.g. GObjectHandle<GInputStream>, and every object type shares
// the one unref deleter.
template <class T>
using GObjectHandle = std::unique_ptr<T, GObjectUnref>;
using GCharHandle = std::unique_ptr<gchar, GFree>;
using GErrorHandle = std::unique_ptr<GError, GErrorFree>;
using GBytesHandle = std::unique_ptr<GBytes, GBytesUnref>;
using GVariantHandle = std::unique_ptr<GVariant, GVariantUnref>;

} // namespace vantorix::shell
