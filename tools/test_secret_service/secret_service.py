#!/usr/bin/python3
"""A Secret Service of our own for tests, on the session bus under org.freedesktop.secrets.

    secret_service.py            one collection, the "default" alias, which starts locked: every
                                 store and every lookup of a stored item is answered with a prompt
                                 to unlock it, which completes (or is dismissed) after a delay
    secret_service.py --hang     takes every call and never answers one

The test steers it through com.vantrel.test.SecretService on /com/vantrel/test:
    Configure(s outcome, u delay_ms)  how the next prompts end: "complete" (the collection is then
                                      unlocked) or "dismiss", delay_ms after they were shown
    Lock()                            locks the collection again
    Calls() -> as                     the Secret Service methods called so far, in order
Secrets travel in the "plain" session only, which libsecret falls back to.
"""

import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.secrets"
BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/test"
DEFAULT_ALIAS = BASE + "/aliases/default"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
PROMPT_IFACE = "org.freedesktop.Secret.Prompt"
SESSION_IFACE = "org.freedesktop.Secret.Session"
CONTROL_IFACE = "com.vantrel.test.SecretService"
CONTROL_PATH = "/com/vantrel/test"


class Failure(dbus.exceptions.DBusException):
    def __init__(self, name, message):
        super().__init__(message, name=name)


class Keyring:
    """What the service holds and how its prompts behave."""

    def __init__(self):
        self.locked = True
        self.outcome = "complete"
        self.delay_ms = 0
        self.items = {}  # path -> Item
        self.calls = []
        self.counter = 0

    def next_path(self, folder):
        self.counter += 1
        return f"{folder}/{self.counter}"

    def matching(self, attributes):
        return [path for path, item in self.items.items()
                if all(item.attributes.get(k) == v for k, v in attributes.items())]


class Exported(dbus.service.Object):
    """An object with read-only D-Bus properties (`properties()`: interface -> {name: value})."""

    def __init__(self, bus, path, keyring):
        super().__init__(bus, path)
        self.keyring = keyring
        self.bus = bus

    def properties(self):
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self.keyring.calls.append("Get")
        return self.properties().get(interface, {})[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        self.keyring.calls.append("GetAll")
        return dbus.Dictionary(self.properties().get(interface, {}), signature="sv")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        pass


class Session(Exported):
    @dbus.service.method(SESSION_IFACE)
    def Close(self):
        self.remove_from_connection()


class Prompt(Exported):
    """Unlocks the collection when it completes; its result is the objects it unlocked."""

    def __init__(self, bus, path, keyring, objects):
        super().__init__(bus, path, keyring)
        self.objects = objects
        self.done = False

    @dbus.service.method(PROMPT_IFACE, in_signature="s")
    def Prompt(self, window_id):
        self.keyring.calls.append("Prompt")
        GLib.timeout_add(self.keyring.delay_ms, self.finish, self.keyring.outcome == "dismiss")

    @dbus.service.method(PROMPT_IFACE)
    def Dismiss(self):
        self.keyring.calls.append("Dismiss")
        self.finish(True)

    @dbus.service.signal(PROMPT_IFACE, signature="bv")
    def Completed(self, dismissed, result):
        pass

    def finish(self, dismissed):
        if self.done:
            return False
        self.done = True
        if dismissed:
            self.Completed(True, dbus.Array([], signature="o"))
        else:
            self.keyring.locked = False
            self.Completed(False, dbus.Array(self.objects, signature="o"))
        return False


class Item(Exported):
    def __init__(self, bus, path, keyring, attributes, label, secret):
        super().__init__(bus, path, keyring)
        self.attributes = dict(attributes)
        self.label = label
        self.secret = secret

    def properties(self):
        return {ITEM_IFACE: {
            "Locked": dbus.Boolean(self.keyring.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }}

    def secret_struct(self, session):
        return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret),
                            dbus.String("text/plain")), signature="oayays")

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        self.keyring.calls.append("GetSecret")
        if self.keyring.locked:
            raise Failure("org.freedesktop.Secret.Error.IsLocked", "The item is locked")
        return self.secret_struct(session)

    @dbus.service.method(ITEM_IFACE, in_signature="(oayays)")
    def SetSecret(self, secret):
        self.keyring.calls.append("SetSecret")
        self.secret = bytes(secret[2])

    @dbus.service.method(ITEM_IFACE, out_signature="o")
    def Delete(self):
        self.keyring.calls.append("Delete")
        del self.keyring.items[self.__dbus_object_path__]
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Collection(Exported):
    SUPPORTS_MULTIPLE_OBJECT_PATHS = True

    def properties(self):
        return {COLLECTION_IFACE: {
            "Items": dbus.Array(list(self.keyring.items), signature="o"),
            "Label": dbus.String("Test"),
            "Locked": dbus.Boolean(self.keyring.locked),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }}

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        self.keyring.calls.append("CreateItem")
        if self.keyring.locked:
            raise Failure("org.freedesktop.Secret.Error.IsLocked", "The collection is locked")
        attributes = properties.get(ITEM_IFACE + ".Attributes", {})
        label = properties.get(ITEM_IFACE + ".Label", "")
        for path in self.keyring.matching(attributes) if replace else []:
            if self.keyring.items[path].attributes == dict(attributes):
                self.keyring.items[path].secret = bytes(secret[2])
                return dbus.ObjectPath(path), dbus.ObjectPath("/")
        path = self.keyring.next_path(COLLECTION)
        self.keyring.items[path] = Item(self.bus, path, self.keyring, attributes, label, bytes(secret[2]))
        return dbus.ObjectPath(path), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        self.keyring.calls.append("SearchItems")
        return dbus.Array(self.keyring.matching(attributes), signature="o")


class Service(Exported):
    def properties(self):
        return {SERVICE_IFACE: {"Collections": dbus.Array([COLLECTION], signature="o")}}

    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, parameters):
        self.keyring.calls.append("OpenSession")
        if algorithm != "plain":
            raise Failure("org.freedesktop.DBus.Error.NotSupported", "Only the plain algorithm")
        path = self.keyring.next_path(BASE + "/session")
        Session(self.bus, path, self.keyring)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        self.keyring.calls.append("SearchItems")
        found = self.keyring.matching(attributes)
        unlocked, locked = ([], found) if self.keyring.locked else (found, [])
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        self.keyring.calls.append("Unlock")
        if not self.keyring.locked:
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        path = self.keyring.next_path(BASE + "/prompt")
        Prompt(self.bus, path, self.keyring, list(objects))
        return dbus.Array([], signature="o"), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        self.keyring.calls.append("Lock")
        self.keyring.locked = True
        return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        self.keyring.calls.append("GetSecrets")
        secrets = {}
        if not self.keyring.locked:
            for path in items:
                if path in self.keyring.items:
                    secrets[path] = self.keyring.items[path].secret_struct(session)
        return dbus.Dictionary(secrets, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        self.keyring.calls.append("ReadAlias")
        return dbus.ObjectPath(COLLECTION if name == "default" else "/")


class Control(dbus.service.Object):
    def __init__(self, bus, keyring):
        super().__init__(bus, CONTROL_PATH)
        self.keyring = keyring

    @dbus.service.method(CONTROL_IFACE, in_signature="su")
    def Configure(self, outcome, delay_ms):
        self.keyring.outcome = outcome
        self.keyring.delay_ms = int(delay_ms)

    @dbus.service.method(CONTROL_IFACE)
    def Lock(self):
        self.keyring.locked = True

    @dbus.service.method(CONTROL_IFACE, out_signature="as")
    def Calls(self):
        return dbus.Array(self.keyring.calls, signature="s")


def drop_secret_calls(connection, message):
    """Takes every call to the Secret Service and leaves it unanswered."""
    if isinstance(message, dbus.lowlevel.MethodCallMessage) and message.get_path() != CONTROL_PATH \
            and message.get_destination() != "org.freedesktop.DBus":
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keyring = Keyring()
    Control(bus, keyring)
    if "--hang" in sys.argv[1:]:
        bus.add_message_filter(drop_secret_calls)
    else:
        Service(bus, BASE, keyring)
        collection = Collection(bus, COLLECTION, keyring)
        collection.add_to_connection(bus, DEFAULT_ALIAS)
    # Owned last: a client that finds the name finds the objects.
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
