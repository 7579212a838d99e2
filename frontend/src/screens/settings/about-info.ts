/** The product's own facts that the about sheet and the settings footer show. */

export const WEBSITE_URL = 'https://velmonet.example/';
export const SOURCE_URL = 'https://code.velmonet.example/velmonet/tavrix';
export const LEGAL_NOTICE = '© Velmo Network Technologies Ltd. All rights reserved.';

export const LICENCE_TEXT = `Tavrix
Copyright © Velmo Network Technologies Ltd.

Permission is granted to use this program free of charge for personal and internal business
purposes. The program is provided "as is", without warranty of any kind, express or implied,
including but not limited to the warranties of merchantability, fitness for a particular purpose
and non-infringement. In no event shall the authors or copyright holders be liable for any claim,
damages or other liability arising from, out of or in connection with the program or its use.

The sing-box engine shipped with this program is distributed under its own licence.`;
