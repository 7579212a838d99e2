/// <reference types="vite/client" />

declare const __PRODUCT_NAME__: string;
declare const __PRODUCT_VERSION__: string;
/** The engine version the application is built for, as "1.14.1" (app-config/engine.json). */
declare const __ENGINE_VERSION__: string;
/** True only in the build for the host simulator (page-only browser tests). */
declare const __TAVRIX_HOSTSIM__: boolean;
