#pragma once

// Owning handles for GObjects and signal connections, so that references are
// dropped and handlers disconnected on every path out of a scope.

#include <glib-object.h>

#include <utility>
#include <vector>

namespace tovra::platform::gtk {

// Holds one reference to a GObject. Move-only.
template <typename T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return).
    explicit GObjectPtr(T* object) : m_object(object) {}
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    // Adds a reference of its own to an object someone else owns.
    static GObjectPtr ref(T* object) {
        if (object)
            g_object_ref(object);
        return GObjectPtr(object);
    }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    T* release() { return std::exchange(m_object, nullptr); }
    void reset(T* object = nullptr) {
        T* old = std::exchange(m_object, object);
        if (old)
            g_object_unref(old);
    }

  private:
    T* m_object = nullptr;
};

// One signal handler on one object. The handler is disconnected when the
// connection is reset or destroyed, unless the object has gone first (a weak
// pointer notices that).
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) : m_instance(instance), m_id(id) {
        if (m_instance)
            g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(SignalConnection&& other) noexcept { take(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            take(other);
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (m_instance) {
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
            if (m_id != 0 && g_signal_handler_is_connected(m_instance, m_id))
                g_signal_handler_disconnect(m_instance, m_id);
        }
        m_instance = nullptr;
        m_id = 0;
    }

  private:
    void take(SignalConnection& other) {
        m_instance = other.m_instance;
        m_id = other.m_id;
        if (m_instance) {
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &other.m_instance);
            g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
        other.m_instance = nullptr;
        other.m_id = 0;
    }

    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

// Connects `callback` with `self` as its data and keeps the connection in
// `connections`, which disconnects it when it goes.
template <typename Self>
void connect_signal(std::vector<SignalConnection>& connections, gpointer instance,
                    const char* signal, GCallback callback, Self* self) {
    connections.emplace_back(instance, g_signal_connect(instance, signal, callback, self));
}

} // namespace tovra::platform::gtk
