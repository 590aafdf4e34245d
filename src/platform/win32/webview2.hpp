#pragma once
// The WebView2 SDK's interfaces. Its header comes from the SDK's package, found on an include path of its own
// given as a system one (-isystem): it carries MSVC's pragmas, which GCC would warn about under -Werror. The
// interface identifiers are defined in the header itself (selectany), so nothing links against the SDK.

#include <windows.h>

#include <WebView2.h>

#include "platform/win32/com_object.hpp"

// The interfaces our own objects implement, for ComObject's QueryInterface.
KIRU_COM_IID(ICoreWebView2EnvironmentOptions);
KIRU_COM_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
KIRU_COM_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
KIRU_COM_IID(ICoreWebView2WebResourceRequestedEventHandler);
KIRU_COM_IID(ICoreWebView2WebMessageReceivedEventHandler);
KIRU_COM_IID(ICoreWebView2NavigationStartingEventHandler);
KIRU_COM_IID(ICoreWebView2NavigationCompletedEventHandler);
KIRU_COM_IID(ICoreWebView2NewWindowRequestedEventHandler);
KIRU_COM_IID(ICoreWebView2PermissionRequestedEventHandler);
KIRU_COM_IID(ICoreWebView2ProcessFailedEventHandler);
KIRU_COM_IID(ICoreWebView2AcceleratorKeyPressedEventHandler);
KIRU_COM_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
KIRU_COM_IID(ICoreWebView2ExecuteScriptCompletedHandler);
KIRU_COM_IID(ICoreWebView2ZoomFactorChangedEventHandler);
