// Signals with three arguments connected to member functions of receivers. One process-wide,
// re-entrant lock guards every connect, disconnect and emit, so a slot may connect or disconnect
// while it is being called.
#pragma once

#include "pdf/base/Vec.h"

namespace sigslot {

void EnterSignalLock();
void LeaveSignalLock();
class lock_block {
public:
    lock_block() { EnterSignalLock(); }
    ~lock_block() { LeaveSignalLock(); }
    lock_block(const lock_block&) = delete;
    lock_block& operator=(const lock_block&) = delete;
};

class has_slots;

class _signal_base {
public:
    virtual void slot_disconnect(has_slots* pslot) = 0;
    virtual void slot_duplicate(const has_slots* poldslot, has_slots* pnewslot) = 0;
    virtual ~_signal_base() = default;
};

// The base of every receiver: it knows the signals it is connected to (each once) and
// disconnects from them when it goes.
class has_slots {
public:
    has_slots() = default;
    has_slots(const has_slots&) = delete;
    has_slots& operator=(const has_slots&) = delete;
    virtual ~has_slots() { disconnect_all(); }

    void signal_connect(_signal_base* sender)
    {
        lock_block lock;
        if (m_senders.Find(sender) < 0) m_senders.Append(sender);
    }
    void signal_disconnect(_signal_base* sender)
    {
        lock_block lock;
        m_senders.Remove(sender);
    }
    void disconnect_all()
    {
        lock_block lock;
        while (m_senders.Size() > 0) {
            _signal_base* s = m_senders[m_senders.Size() - 1];
            m_senders.RemoveAt(m_senders.Size() - 1);
            s->slot_disconnect(this);
        }
    }
    void DisconnectAll() { disconnect_all(); }
    size_t connected_signal_count() const { return m_senders.Size(); }

private:
    Vec<_signal_base*> m_senders;
};

template <class A1, class A2, class A3> class _connection_base3 {
public:
    virtual ~_connection_base3() = default;
    virtual has_slots* getdest() const = 0;
    virtual void emit(A1, A2, A3) = 0;
    virtual _connection_base3* clone() = 0;
    virtual _connection_base3* duplicate(has_slots* pnewdest) = 0;
};

template <class Dest, class A1, class A2, class A3>
class _connection3 : public _connection_base3<A1, A2, A3> {
public:
    using Method = void (Dest::*)(A1, A2, A3);
    _connection3(Dest* pobject, Method pmemfun) : m_pobject(pobject), m_pmemfun(pmemfun) {}
    has_slots* getdest() const override { return m_pobject; }
    // Touches nothing of the connection after the call: the slot may disconnect it.
    void emit(A1 a1, A2 a2, A3 a3) override { (m_pobject->*m_pmemfun)(a1, a2, a3); }
    _connection_base3<A1, A2, A3>* clone() override { return new _connection3(*this); }
    _connection_base3<A1, A2, A3>* duplicate(has_slots* pnewdest) override
    {
        return new _connection3(static_cast<Dest*>(pnewdest), m_pmemfun);
    }

private:
    Dest* m_pobject;
    Method m_pmemfun;
};

template <class A1, class A2, class A3> class _signal_base3 : public _signal_base {
public:
    using Connection = _connection_base3<A1, A2, A3>;

    _signal_base3() = default;
    _signal_base3(const _signal_base3&) = delete;
    _signal_base3& operator=(const _signal_base3&) = delete;
    ~_signal_base3() override { disconnect_all(); }

    template <class Dest> void connect(Dest* pclass, void (Dest::*pmemfun)(A1, A2, A3))
    {
        lock_block lock;
        m_connected.Append(new _connection3<Dest, A1, A2, A3>(pclass, pmemfun));
        pclass->signal_connect(this);
    }

    // Removes one connection of the receiver (the first). The receiver forgets this signal
    // once none of its connections is left, so that it still disconnects the others when it
    // goes.
    void disconnect(has_slots* pclass)
    {
        lock_block lock;
        for (size_t i = 0; i < m_connected.Size(); ++i) {
            Connection* c = m_connected[i];
            if (c->getdest() != pclass) continue;
            m_connected.RemoveAt(i);
            delete c;
            if (!IsConnectedTo(pclass)) pclass->signal_disconnect(this);
            return;
        }
    }

    void disconnect_all()
    {
        lock_block lock;
        for (size_t i = 0; i < m_connected.Size(); ++i) {
            m_connected[i]->getdest()->signal_disconnect(this);
            delete m_connected[i];
        }
        m_connected.Clear();
    }

    // Every connection of the receiver (the last one takes a freed place).
    void slot_disconnect(has_slots* pslot) override
    {
        lock_block lock;
        size_t i = 0;
        while (i < m_connected.Size()) {
            Connection* c = m_connected[i];
            if (c->getdest() != pslot) {
                ++i;
                continue;
            }
            delete c;
            const size_t last = m_connected.Size() - 1;
            if (i != last) m_connected[i] = m_connected[last];
            m_connected.RemoveAt(last);
        }
    }

    void slot_duplicate(const has_slots* oldtarget, has_slots* newtarget) override
    {
        lock_block lock;
        const size_t n = m_connected.Size();
        for (size_t i = 0; i < n; ++i) {
            if (m_connected[i]->getdest() == oldtarget)
                m_connected.Append(m_connected[i]->duplicate(newtarget));
        }
    }

    bool IsConnectedTo(const has_slots* pclass) const
    {
        for (size_t i = 0; i < m_connected.Size(); ++i)
            if (m_connected[i]->getdest() == pclass) return true;
        return false;
    }
    size_t connection_count() const { return m_connected.Size(); }

protected:
    Vec<Connection*> m_connected;
};

template <class A1, class A2, class A3> class signal3 : public _signal_base3<A1, A2, A3> {
public:
    // In connection order, with the lock held; the count is read anew at every step, because a
    // slot may disconnect (itself or others) while it runs.
    void emit(A1 a1, A2 a2, A3 a3)
    {
        lock_block lock;
        for (size_t i = 0; i < this->m_connected.Size(); ++i)
            this->m_connected[i]->emit(a1, a2, a3);
    }
    void operator()(A1 a1, A2 a2, A3 a3) { emit(a1, a2, a3); }
};

} // namespace sigslot
