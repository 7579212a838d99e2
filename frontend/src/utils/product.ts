/** The product's name and version, taken from the product configuration at build time. */
export const PRODUCT_NAME: string = __PRODUCT_NAME__;
export const PRODUCT_VERSION: string = __PRODUCT_VERSION__;
